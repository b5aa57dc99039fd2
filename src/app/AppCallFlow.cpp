// The call flow's state machine on the event thread. The worker threads are
// reached through the hooks; their end events come back through the queue.
#include "app/AppCallFlow.h"

#include <string.h>

#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetString.h"
#include "app/AppCallObjects.h"
#include "app/AppConfiguration.h"
#include "app/AppFecc.h"
#include "app/AppLogicStatistics.h"
#include "app/AppShare.h"
#include "app/AppSignIn.h"
#include "app/NorvuClient.h"

namespace {

ZetNamedLogCategory gAppCallFlowCategory("App");

constexpr uint32_t kMessageInCall = 51;
constexpr uint32_t kAppCallFlowMessageJoinFailed = 42;
constexpr uint32_t kMessageCallEnded = 33;
constexpr uint32_t kAppCallFlowMessageQueueFull = 86;
constexpr uint32_t kCallingSteps = 31;
constexpr ZetTime kRepostWait = 100LL * 1000000LL;

// Codes for emcpReportAnswer. They are not the reasons EmcpReject receives, where 2 means not
// answered and 3 declined.
enum : uint32_t { kAnswerBusy = 1, kAnswerAccepted = 2, kAnswerDeclined = 3, kAnswerNotAnswered = 4 };

// Cuts a text that is too long and still ends it with a null: with N = 64 at most 63 bytes are
// copied. The text must not be null and must not overlap the target.
template <uint32_t N> void AppCallFlowCopyText(char (&out)[N], const char *text) {
    const size_t length = strnlen(text, N - 1);
    memcpy(out, text, length);
    out[length] = '\0';
}

AppCallFlowState &AppCallFlowCall(AppLogic *logic) { return logic->call; }

// A text that requests read on other threads: changed under the logic's lock.
template <uint32_t N> void SetCallText(AppLogic *logic, char (&out)[N], const char *text) {
    ZetMutexGuard guard(&logic->lock);
    AppCallFlowCopyText(out, text);
}

// Both retry states map to joining, so the page sees one continuous join while a failed attempt is
// torn down and started again. An accepted invite also shows as joining, before the join command
// has come.
uint32_t PageCallState(uint32_t state) {
    switch (state) {
    case APP_STATE_ANSWERING:
        return NORVU_CLIENT_CALL_STATE_RINGING;
    case APP_STATE_CALLING:
        return NORVU_CLIENT_CALL_STATE_CALLING;
    case APP_STATE_ACCEPTED:
    case APP_STATE_JOINING:
    case APP_STATE_LEAVING_RETRY:
    case APP_STATE_CLEANUP_RETRY:
        return NORVU_CLIENT_CALL_STATE_JOINING;
    case APP_STATE_JOINED:
        return NORVU_CLIENT_CALL_STATE_IN_CONFERENCE;
    case APP_STATE_LEAVING:
    case APP_STATE_CLEANUP:
        return NORVU_CLIENT_CALL_STATE_DISCONNECTING;
    default:
        return NORVU_CLIENT_CALL_STATE_IDLE;
    }
}

void SetState(AppLogic *logic, uint32_t state) { AppCallFlowSetState(logic, state); }

} // namespace

// Applies the mutes chosen before the call to media that is already being sent, and tells the page
// only about what was really stopped. JoinGood runs it before the state becomes joined, so the
// mute events reach the page ahead of the active conference.
void AppCallFlowEnforceMutesAtJoin(AppLogic *logic) {
    const bool byUser = logic->microphoneMuted != 0, byServer = logic->microphoneServerMuted != 0;
    const bool privacy = logic->videoMuted != 0 || logic->videoPrivate != 0;
    bool audioRemoved = false, videoStopped = false;
    {
        // The reader lives just for this block. The results are kept in the two booleans so that
        // the events go out after it is released.
        AppLogicAppObjReader reader(logic);
        ZetAppObj *o = reader.get();
        if (o == nullptr)
            return;
        if (byUser || byServer) {
            ZET_LOG_DEBUG(gAppCallFlowCategory.Get(),
                          "calling ZetAppCapturerUnshareAudio_() to enforce server side muting");
            // False when the microphone was not being sent.
            audioRemoved = ZetAppCapturerUnshareAudio_(&o->capturer) != ZET_FALSE;
        }
        // Video that isn't running is left alone, so no mute event goes out for a camera that was
        // not sending.
        if (privacy && __atomic_load_n(&o->capturer.videoState, __ATOMIC_ACQUIRE) == ZET_APP_CAPTURER_RUNNING) {
            ZetAppCapturerStopVideo(&o->capturer);
            videoStopped = true;
        }
    }
    // The same record serves all three events. A microphone muted by both server and user produces
    // two of them, the server's first.
    const NorvuClientOutEventMuted muted{1, {}, 0};
    if (audioRemoved && byServer)
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN, &muted, sizeof muted);
    if (audioRemoved && byUser) {
        ZET_LOG_DEBUG(gAppCallFlowCategory.Get(), "sending NORVU_CLIENT_OUT_EVENT_MUTED_AUDIO_IN");
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_MUTED_AUDIO_IN, &muted, sizeof muted);
    }
    if (videoStopped)
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_MUTED_VIDEO, &muted, sizeof muted);
}

namespace {

void SendMessage(AppLogic *logic, uint32_t type, const char *text) {
    // Zero-filled first, so the bytes after a short text are defined when the whole record is
    // sent.
    NorvuClientOutEventUserMessage message{};
    message.messageType = type;
    AppCallFlowCopyText(message.messageString, text);
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_USER_MESSAGE, &message, sizeof message);
}

void EmptyQueue(ZetQueue *queue) { AppCallFlowEmptyQueue(queue); }

const char *StateName(AppLogic *logic) { return AppStateGetName(logic->state.load()); }

ZetBool ParticipantExists(AppLogic *logic) {
    // A participantExists hook replaces the lookup altogether. Without one, a missing application
    // object counts the same as a missing participant.
    const AppCallFlowHooks *hooks = AppCallFlowCall(logic).hooks;
    if (hooks != nullptr && hooks->participantExists != nullptr)
        return hooks->participantExists(logic);
    AppLogicAppObjReader reader(logic);
    return reader.get() != nullptr && reader.get()->localParticipant != nullptr ? ZET_TRUE : ZET_FALSE;
}

// The flag is set while the thread lives; a thread that cannot start leaves it clear.
ZetBool StartThread(AppLogic *logic, uint32_t thread) {
    AppCallFlowState &call = AppCallFlowCall(logic);
    const AppCallFlowHooks *hooks = call.hooks;
    if (hooks == nullptr || hooks->startThread == nullptr)
        return AppCallFlowStartThread(logic, thread);
    // Set before the start, so that a thread which runs at once already finds its flag. Setting it
    // afterwards could also overwrite the clearing done for a thread that ended quickly.
    call.threadFlags[thread] = 1;
    if (hooks->startThread(logic, thread))
        return ZET_TRUE;
    ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "ZetThreadStart() returned error!");
    call.threadFlags[thread] = 0;
    return ZET_FALSE;
}

ZetBool StartJoin(AppLogic *logic) {
    // A join already running counts as success, so callers do not clear the call underneath it.
    // The flag falls again in AppCallFlowOnJoinThreadEnd.
    if (AppCallFlowCall(logic).threadFlags[APP_CALL_THREAD_JOIN] != 0) {
        ZET_LOG_WARNING(gAppCallFlowCategory.Get(), "join thread already started!");
        return ZET_TRUE;
    }
    return StartThread(logic, APP_CALL_THREAD_JOIN);
}

// Callers that may change state only once the answer has gone out pass `sent`, as EmcpAnswer and
// EmcpDecline do. The busy and not-answered reports leave it null and go on after a failure, which
// is just logged.
void ReportAnswer(AppLogic *logic, uint32_t answer, ZetBool *sent = nullptr) {
    const ZetBool ok = logic->operations->emcpReportAnswer(logic->emcpClient, answer);
    if (!ok)
        ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "AppEmcpEndpointReportAnswer() returned error");
    if (sent != nullptr)
        *sent = ok;
}

void ReportLeave(AppLogic *logic) {
    if (!logic->operations->emcpReportLeave(logic->emcpClient))
        ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "AppEmcpEndpointReportLeave() returned error");
}

// Gives the request back to the endpoint. The handlers copy what they need before this call and do
// not touch the request after it; keep that order when adding fields.
void CloseRequest(AppLogic *logic, uint32_t type, void *request) {
    logic->operations->emcpCloseRecord(logic->emcpClient, type, request);
}

// A manager command that came while the last call is still being torn down
// waits on the queue until that call is cleared.
void Repost(AppLogic *logic, uint32_t type, void *request) {
    // The pause holds up the event thread itself. Without it the command would circle through the
    // queue without rest until the old call is cleared.
    ZetThreadSleep(kRepostWait);
    // The event carries the pointer, not a copy of the request, so the request stays open while it
    // waits. If the queue refuses it, nobody else will close it, hence the CloseRequest below.
    if (!OnEvent(logic, APP_EVENT_SOURCE_EMCP, type, &request, sizeof request)) {
        ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "OnEvent() returned error!");
        AppLogicSendUserMessage(logic, kAppCallFlowMessageQueueFull, 0);
        CloseRequest(logic, type, request);
    }
}

// The two retry states are left out on purpose of the test: during a retry an invite is answered
// busy and a join is refused, rather than either being put back on the queue.
ZetBool TearingDown(uint32_t state) { return state == APP_STATE_LEAVING || state == APP_STATE_CLEANUP; }

// Takes an invite from idle to answering and tells the page. An invite during teardown is put back
// on the queue, and in any other state it is answered busy, without disturbing the current call.
void EmcpInvite(AppLogic *logic, AppEmcpEndpointInviteRequest *invite) {
    const uint32_t state = logic->state;
    if (TearingDown(state))
        return Repost(logic, APP_EMCP_EVENT_INVITE, invite);
    if (state != APP_STATE_IDLE) {
        ReportAnswer(logic, kAnswerBusy);
        return CloseRequest(logic, APP_EMCP_EVENT_INVITE, invite);
    }
    AppCallFlowState &call = AppCallFlowCall(logic);
    SetState(logic, APP_STATE_ANSWERING);
    if (ZetStringLength(&invite->source) != 0) {
        // Parsed into a local buffer of the same size, so the lock in SetCallText is held just for
        // the copy. "Conf: Team" gives "Team" with pointToPoint 0.
        char source[sizeof call.inviteSource];
        if (!ParseInviteSource(ZetStringCStr(&invite->source), &call.pointToPoint, source, sizeof source))
            ZET_LOG_WARNING(gAppCallFlowCategory.Get(),
                            "Invite source without qualifier. Assuming point-to-point call");
        SetCallText(logic, call.inviteSource, source);
    }
    const ZetBool autoAnswer =
        logic->configuration != nullptr && AppConfigurationIsAutoAnswerEnabled(logic->configuration);
    // 0 means that no answer thread is started below, so the ringing has no time limit. The
    // duration has to be read here, before the request is closed.
    call.ringTimeout = autoAnswer ? 0 : invite->duration;
    CloseRequest(logic, APP_EMCP_EVENT_INVITE, invite);
    call.callKind = APP_CALL_KIND_INCOMING;
    SetCallText(logic, call.callTitle, call.inviteSource);
    NorvuClientOutEventIncomingCall record{};
    AppCallFlowCopyText(record.invitingUser, call.inviteSource);
    record.isDirectCall = call.pointToPoint;
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_INCOMING_CALL, &record, sizeof record);
    // Failing to start the thread does not end the call: it goes on ringing, without a timeout.
    if (call.ringTimeout != 0 && !StartThread(logic, APP_CALL_THREAD_ANSWER)) {
        call.ringTimeout = 0;
        ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "StartAnswer() returned error!");
    }
}

// Starts the ringing phase of an outgoing call from idle. In the other states the request is just
// logged, and every path reaches the CloseRequest at the end.
void EmcpCalling(AppLogic *logic, AppEmcpEndpointCallingRequest *request) {
    AppCallFlowState &call = AppCallFlowCall(logic);
    switch (logic->state.load()) {
    case APP_STATE_IDLE: {
        AppCallFlowCopyText(call.remoteParty, ZetStringCStr(&request->target));
        NorvuClientOutEventProgress progress{};
        progress.numProgressSteps = kCallingSteps;
        AppCallFlowCopyText(progress.caption, call.remoteParty);
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_CALLING, &progress, sizeof progress);
        ZET_LOG_INFO(gAppCallFlowCategory.Get(), "EMCP Calling - Beginning to start progress indicator");
        SetState(logic, APP_STATE_CALLING);
        // BeginJoin turns a call with pointToPoint 0 into a conference titled with its id. Setting
        // 1 here keeps the outgoing kind and the remote party's title through the join.
        call.pointToPoint = 1;
        call.callKind = APP_CALL_KIND_OUTGOING;
        SetCallText(logic, call.callTitle, call.remoteParty);
        // A call that cannot ring is over at once rather than waiting for the manager.
        if (!StartThread(logic, APP_CALL_THREAD_CALLING)) {
            // ClearConferenceStatus tells the page about an end only when an end reason is
            // recorded, and none is here, so the end of the ringing is sent separately.
            AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_CALLING_ENDED, nullptr, 0);
            logic->operations->emcpReportCancelCall(logic->emcpClient);
            ClearConferenceStatus(logic);
        }
        break;
    }
    case APP_STATE_JOINING:
        ZET_LOG_INFO(gAppCallFlowCategory.Get(),
                     "Received EMCP calling request in state APP_STATE_JOINING - no other action allowed");
        break;
    case APP_STATE_JOINED:
        ZET_LOG_INFO(gAppCallFlowCategory.Get(), "Calling while in state APP_STATE_JOINED - no other action allowed");
        break;
    default:
        ZET_LOG_WARNING(gAppCallFlowCategory.Get(), "Reject called in state %s on a multipoint conference",
                        StateName(logic));
        break;
    }
    CloseRequest(logic, APP_EMCP_EVENT_CALLING, request);
}

void EmcpReject(AppLogic *logic, AppEmcpEndpointRejectRequest *request) {
    // Copied first because the request is closed on the next line, before the state is even
    // checked.
    const uint32_t reason = request->reason;
    CloseRequest(logic, APP_EMCP_EVENT_REJECT, request);
    if (logic->state != APP_STATE_CALLING) {
        ZET_LOG_WARNING(gAppCallFlowCategory.Get(),
                        "AppLogic - EmcpReject() Not currently in APP_STATE_CALLING, expecting to "
                        "be in this state.  No action taken.");
        return;
    }
    AppCallFlowState &call = AppCallFlowCall(logic);
    ReportLeave(logic);
    // Asks the calling thread to stop. Its end event arrives later, finds the state no longer
    // calling and returns, so no cancel is reported for a call the other side has ended.
    call.threadFlags[APP_CALL_THREAD_CALLING] = 0;
    // Reason 2 becomes message 37 and reason 3 becomes 47; every other reason keeps 32.
    uint32_t endReason = 32;
    if (reason == 2) {
        ZET_LOG_INFO(gAppCallFlowCategory.Get(), "Initiated call to <%s> was not answered", call.remoteParty);
        endReason = 37;
    } else if (reason == 3) {
        ZET_LOG_INFO(gAppCallFlowCategory.Get(), "Initiated call to <%s> was declined", call.remoteParty);
        endReason = 47;
    } else {
        ZET_LOG_INFO(gAppCallFlowCategory.Get(), "Initiated call to <%s> failed", call.remoteParty);
    }
    // Sent before ClearConferenceStatus, which empties remoteParty. The end reason is then set to
    // none so that clearing does not send a second message.
    SendMessage(logic, endReason, endReason == 47 ? call.remoteParty : "");
    call.endReason = APP_CALL_END_REASON_NONE;
    ClearConferenceStatus(logic);
}

void EmcpCancel(AppLogic *logic, AppEmcpEndpointCancelRequest *request) {
    CloseRequest(logic, APP_EMCP_EVENT_CANCEL, request);
    const uint32_t state = logic->state;
    // The invite can be withdrawn while it rings or after it was accepted, as long as the join
    // command has not come.
    if (state != APP_STATE_ANSWERING && state != APP_STATE_ACCEPTED) {
        ZET_LOG_WARNING(gAppCallFlowCategory.Get(), "Reject called in state %s", StateName(logic));
        return;
    }
    ZET_LOG_WARNING(gAppCallFlowCategory.Get(),
                    "Leave while in state APP_STATE_ANSWERING or APP_STATE_ACCEPTED. Ending call");
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_INCOMING_CALL_ENDED, nullptr, 0);
    // Must precede the clearing, which turns reason 46 into a message naming the inviter.
    SetConferenceEndReason(logic, 46);
    ClearConferenceStatus(logic);
}

// Stores a text of the join command; false (logged) when it does not fit.
template <uint32_t N> ZetBool StoreJoinText(char (&out)[N], const ZetString *text, const char *error) {
    // N counts the terminating null: a 64-byte buffer takes 63 characters and refuses 64. The text
    // is refused rather than cut, since a shortened address or id would name something else.
    if (ZetStringLength(text) >= N) {
        ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "%s", error);
        return ZET_FALSE;
    }
    AppCallFlowCopyText(out, ZetStringCStr(text));
    return ZET_TRUE;
}

// Step 1 of the join command; false when the call was cleared.
ZetBool BeginJoin(AppLogic *logic, AppEmcpEndpointJoinRequest *request) {
    AppCallFlowState &call = AppCallFlowCall(logic);
    SetState(logic, APP_STATE_JOINING);
    // Address and router go to local buffers first, so the logic's own fields change only when all
    // three texts fit. The conference id is written directly; on failure ClearConferenceStatus
    // empties it again.
    char address[128], router[64];
    const ZetBool stored = StoreJoinText(address, &request->routerAddr, "Server URL too long") &&
                           StoreJoinText(router, &request->routerId, "Router ID too long") &&
                           StoreJoinText(call.conferenceId, &request->conferenceId, "Conference ID too long");
    if (stored) {
        SetCallText(logic, logic->routerAddress, address);
        AppCallFlowCopyText(logic->routerIdentity, router);
        // The call goes under the id the manager registered this endpoint with:
        // without it the local URI has no host and the conference data client cannot be built.
        AppCallFlowCopyText(logic->participantId, logic->signIn.participantId);
    }
    // Closed on success and failure alike, so the caller must not use the request after BeginJoin,
    // whatever it returns.
    CloseRequest(logic, APP_EMCP_EVENT_JOIN, request);
    if (!stored) {
        ClearConferenceStatus(logic);
        return ZET_FALSE;
    }
    // The manager hears of the join before the join thread starts. If that report fails, the
    // thread is never started and the call is cleared.
    if (!logic->operations->emcpReportJoin(logic->emcpClient, call.conferenceId, logic->routerIdentity)) {
        ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "AppEmcpEndpointReportJoin() returned error");
        ClearConferenceStatus(logic);
        return ZET_FALSE;
    }
    // A direct call keeps the kind and title set when it was invited or dialled. A join that comes
    // in idle finds pointToPoint 0, reset by the last clearing, and so becomes a conference.
    if (call.pointToPoint == 0) {
        call.callKind = APP_CALL_KIND_CONFERENCE;
        SetCallText(logic, call.callTitle, call.conferenceId);
    }
    ZET_LOG_INFO(gAppCallFlowCategory.Get(), "Request to join conference %s at router %s using address %s",
                 call.conferenceId, logic->routerIdentity, logic->routerAddress);
    call.forceProxy = logic->configuration != nullptr && AppConfigurationIsForceProxyEnabled(logic->configuration);
    // Marks a first attempt. RetryJoin sets 1 and starts the thread itself, without passing
    // through here.
    call.retrying = 0;
    if (!StartJoin(logic)) {
        ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "StartJoin() returned error!");
        AppLogicSendUserMessage(logic, kAppCallFlowMessageJoinFailed, 0);
        ClearConferenceStatus(logic);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void EmcpJoin(AppLogic *logic, AppEmcpEndpointJoinRequest *request) {
    const uint32_t state = logic->state;
    // The join command follows an outgoing call, an accepted invite, or nothing at all when the
    // manager sends an idle endpoint into a conference.
    if (state == APP_STATE_IDLE || state == APP_STATE_CALLING || state == APP_STATE_ACCEPTED) {
        if (BeginJoin(logic, request))
            return;
    } else if (TearingDown(state)) {
        ZET_LOG_WARNING(gAppCallFlowCategory.Get(), "Unexpected state of %s!", StateName(logic));
        return Repost(logic, APP_EMCP_EVENT_JOIN, request);
    } else {
        ZET_LOG_WARNING(gAppCallFlowCategory.Get(), "Unexpected state of %s!", StateName(logic));
        AppLogicSendUserMessage(logic, kMessageInCall, 0);
        CloseRequest(logic, APP_EMCP_EVENT_JOIN, request);
    }
    // Reached when the join was refused or could not be started. A running join and a reposted
    // command have returned above.
    ReportLeave(logic);
}

void EmcpLeave(AppLogic *logic, AppEmcpEndpointLeaveRequest *request) {
    CloseRequest(logic, APP_EMCP_EVENT_LEAVE, request);
    AppCallFlowState &call = AppCallFlowCall(logic);
    // Worked out before the switch because clearing the call resets pointToPoint.
    const uint32_t byManager = call.pointToPoint != 0 ? 39 : 77;
    switch (logic->state.load()) {
    case APP_STATE_ANSWERING:
    case APP_STATE_ACCEPTED:
        ZET_LOG_WARNING(gAppCallFlowCategory.Get(), "in state %s, will end call", StateName(logic));
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_INCOMING_CALL_ENDED, nullptr, 0);
        SetConferenceEndReason(logic, 46);
        ClearConferenceStatus(logic);
        break;
    case APP_STATE_JOINING:
        ZET_LOG_INFO(gAppCallFlowCategory.Get(), "in state %s, will stop join", StateName(logic));
        SetConferenceEndReason(logic, byManager);
        // Only stops the attempt. The call is cleared or left once the join thread's end event
        // comes back through the queue.
        AppCallFlowStopJoin(logic);
        break;
    case APP_STATE_JOINED:
        ZET_LOG_INFO(gAppCallFlowCategory.Get(), "in state %s, will wait for remote disconnect from router",
                     StateName(logic));
        // Nothing is torn down yet: the state stays joined until AppCallFlowOnRemoteDisconnect.
        // Since the first reason wins, a conference then ends with 77, not with the 80 recorded
        // there.
        SetConferenceEndReason(logic, byManager);
        break;
    default:
        ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "in unexpected state %s", StateName(logic));
        break;
    }
}

// Returns with the cleanup thread running, and its end event continues the work. If it can't
// start, the call is cleared here, so the state never waits for an event that won't come.
void StartCleanupOrClear(AppLogic *logic, ZetBool fromLeaving) {
    if (StartThread(logic, APP_CALL_THREAD_CLEANUP))
        return;
    ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "StartCleanup() returned error!");
    AppLogicSendUserMessage(logic, kMessageCallEnded, 0);
    // A user's own leave normally records no end reason, and without one ClearConferenceStatus
    // does not announce the end. This stands in for the event the cleanup thread's end would have
    // sent.
    if (fromLeaving)
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_CONFERENCE_ENDED, nullptr, 0);
    ClearConferenceStatus(logic);
}

// Expects the state to be a leaving one already, since AppCallFlowOnLeaveThreadEnd picks the next
// step from it. A thread that cannot start sends the call straight to idle, with no cleanup.
void StartLeaveOrClear(AppLogic *logic) {
    if (StartThread(logic, APP_CALL_THREAD_LEAVE))
        return;
    ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "StartLeave() returned error!");
    AppLogicSendUserMessage(logic, kMessageCallEnded, 0);
    ClearConferenceStatus(logic);
}

void ForgetCall(AppLogic *logic) {
    AppCallFlowState &call = AppCallFlowCall(logic);
    // Other threads read these texts, so they are emptied under the logic's lock. The caller must
    // not hold that lock. inviteSource is left as it is.
    ZetMutexGuard guard(&logic->lock);
    call.remoteParty[0] = call.conferenceId[0] = call.callTitle[0] = '\0';
}

// Unwinds a join that must not stand. A cancelled success leaves for good, a timeout leaves and
// then retries, and a plain retry goes to cleanup without leaving. The chosen state carries the
// decision through the threads' end events up to RetryJoin or ClearConferenceStatus.
void EndJoin(AppLogic *logic, ZetBool retry, ZetBool leaveFirst) {
    if (!ParticipantExists(logic) || logic->state != APP_STATE_JOINING) {
        AppLogicSendUserMessage(logic, kMessageCallEnded, 0);
        return ClearConferenceStatus(logic);
    }
    AppCallFlowState &call = AppCallFlowCall(logic);
    if (leaveFirst) {
        // Emptied before the thread starts, so that an item left from earlier is not taken for the
        // result of this leave.
        EmptyQueue(&logic->leaveQueue);
        SetState(logic, retry ? APP_STATE_LEAVING_RETRY : APP_STATE_LEAVING);
        // Before a retry the leave is not told to await its acknowledgement; a final leave is.
        call.awaitLeaveAck = retry ? 0 : 1;
        return StartLeaveOrClear(logic);
    }
    SetState(logic, retry ? APP_STATE_CLEANUP_RETRY : APP_STATE_CLEANUP);
    StartCleanupOrClear(logic, ZET_FALSE);
}

void JoinGood(AppLogic *logic) {
    // The state may have changed while the join thread's event waited in the queue, so success is
    // accepted only if the call is still joining.
    if (!ParticipantExists(logic) || logic->state != APP_STATE_JOINING) {
        AppLogicSendUserMessage(logic, kAppCallFlowMessageJoinFailed, 0);
        return ClearConferenceStatus(logic);
    }
    ZET_LOG_INFO(gAppCallFlowCategory.Get(), "Now in conference");
    AppCallFlowEnforceMutesAtJoin(logic);
    AppLogicStartCallStatistics(logic);
    AppFeccSubscribeNotifyFeccEvent();
    SetState(logic, APP_STATE_JOINED);
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE, nullptr, 0);
}

// A guest's call was the whole guest session: the stored user comes back.
// Otherwise the manager connection is reset when its path changed meanwhile.
void RestoreManagerAfterCall(AppLogic *logic) {
    AppSignInState &signIn = logic->signIn;
    if (signIn.current.guestLogin == 0) {
        // A signed-in user's manager connection is left alone while pathSet is non-zero.
        if (signIn.pathSet == 0)
            LogicResetEmcp(logic);
        return;
    }
    bool reconnecting = false;
    // When another sign-in has already replaced the guest there is no stored user to bring back,
    // and just the connection is reset.
    if (signIn.guestReplaced == 0) {
        signIn.current.guestLogin = 0;
        AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_GUEST_SESSION_ENDED, nullptr, 0);
        reconnecting = LogicReconnectSignedInUser(logic) != ZET_FALSE;
    }
    signIn.guestReplaced = 0;
    // The reset is also the fallback when reconnecting the stored user fails. The page is told
    // only if that fails too.
    if (!reconnecting && !LogicResetEmcp(logic))
        AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_EMCP_RESTART_FAILED, nullptr, 0);
}

void RetryJoin(AppLogic *logic) {
    if (logic->state == APP_STATE_CLEANUP_RETRY) {
        // Goes back to joining without BeginJoin, so the conference id and router stored for the
        // first attempt are used again and no second join is reported to the manager.
        SetState(logic, APP_STATE_JOINING);
        AppCallFlowCall(logic).retrying = 1;
        if (StartJoin(logic))
            return;
        ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "StartJoin() returned error!");
    }
    AppLogicSendUserMessage(logic, kMessageCallEnded, 0);
    ClearConferenceStatus(logic);
}

uint8_t EventByte(const AppLogicEvent *event) {
    // An event without a parameter reads as 0, which AppCallFlowOnJoinThreadEnd takes as not
    // cancelled.
    return event->parameter != nullptr && event->size >= 1 ? *static_cast<const uint8_t *>(event->parameter) : 0;
}

} // namespace

// Stores the state before the page is told, so anything that reacts to the event finds the new
// one. Events can repeat: joining, then leaving to retry, sends the same page state twice.
void AppCallFlowSetState(AppLogic *logic, uint32_t state) {
    logic->state = state;
    const NorvuClientOutEventCallState record{PageCallState(state)};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_CALL_STATE, &record, sizeof record);
}

void AppCallFlowEmptyQueue(ZetQueue *queue) {
    void *item;
    // Items are dropped, not freed, so this suits only queues whose items own nothing.
    while (ZetQueueTryPop(queue, &item) == ZET_QUEUE_STATUS_OK) {
    }
}

// Must run before the hooks are installed, as it resets them to null, and before other threads can
// read the texts, as it empties those without the lock.
void AppCallFlowInitialize(AppLogic *logic) {
    AppCallFlowState &call = AppCallFlowCall(logic);
    call.hooks = nullptr;
    call.timerManager = nullptr;
    call.stepLength = 1000LL * 1000000LL;
    for (uint32_t t = 0; t < APP_CALL_THREAD_COUNT; ++t) {
        call.threadBuilt[t] = 0;
        call.threadDone[t] = 0;
    }
    call.terminating = 0;
    call.callKind = APP_CALL_KIND_NONE;
    call.pointToPoint = 0;
    call.remoteParty[0] = call.inviteSource[0] = call.conferenceId[0] = call.callTitle[0] = '\0';
    call.endReason = APP_CALL_END_REASON_NONE;
    call.ringTimeout = 0;
    // Atomic flags, cleared one at a time; a non-zero flag left here would make StartJoin believe
    // that a join is running.
    for (std::atomic<uint8_t> &flag : call.threadFlags)
        flag = 0;
    call.joinAcknowledged = call.joinRefused = call.joinTimedOut = 0;
    call.leaveAcknowledged = call.leaveTimedOut = 0;
    call.userCancel = 0;
    call.useProxy = call.forceProxy = call.retrying = call.awaitLeaveAck = call.directJoin = call.stopManager = 0;
}

// Splits the qualifier from an invite source. "Call: Ann" gives "Ann" with pointToPoint 1 and
// returns true; plain "Ann" gives the same values but returns false. The prefixes are
// case-sensitive.
ZetBool ParseInviteSource(const char *source, uint8_t *pointToPoint, char *inviteSource, uint32_t size) {
    ZetBool qualified = ZET_TRUE;
    const char *rest = source;
    if (strncmp(source, "Conf:", 5) == 0) {
        *pointToPoint = 0;
        rest += 5;
    } else if (strncmp(source, "Call:", 5) == 0) {
        *pointToPoint = 1;
        rest += 5;
    } else {
        *pointToPoint = 1;
        qualified = ZET_FALSE;
    }
    while (*rest == ' ')
        ++rest;
    // A size of 0 writes nothing, not even the terminating null; otherwise the name is cut to size
    // - 1 bytes.
    if (size != 0) {
        const size_t length = strnlen(rest, size - 1);
        memcpy(inviteSource, rest, length);
        inviteSource[length] = '\0';
    }
    return qualified;
}

void SetConferenceEndReason(AppLogic *logic, uint32_t reason) {
    // With no call there is nothing to end, and a reason stored now would be reported for the next
    // call.
    if (logic->state == APP_STATE_IDLE) {
        ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "in idle state!");
        return;
    }
    // The first reason wins: it names the cause, while later ones, such as the disconnect that
    // follows a manager's leave, are consequences.
    if (AppCallFlowCall(logic).endReason == APP_CALL_END_REASON_NONE)
        AppCallFlowCall(logic).endReason = reason;
}

// Brings any call back to idle, whatever state it failed or ended in. The order matters: the
// messages need the texts and the end reason, which are wiped next, and restoring the manager
// needs directJoin, which is reset after it. Thread flags are cleared but threads are not waited
// for.
void ClearConferenceStatus(AppLogic *logic) {
    AppCallFlowState &call = AppCallFlowCall(logic);
    // A service join did not come through the manager, so neither the leave nor the end message is
    // sent for it.
    if (call.directJoin == 0) {
        ReportLeave(logic);
        if (call.endReason != APP_CALL_END_REASON_NONE) {
            const uint32_t reason = call.endReason;
            // Reasons 46, 83 and 90 name the inviter and 47 the party that was called; the rest go
            // out with an empty text. ForgetCall below would have emptied remoteParty.
            const char *text = reason == 46 || reason == 83 || reason == 90 ? call.inviteSource
                               : reason == 47                               ? call.remoteParty
                                                                            : "";
            SendMessage(logic, reason, text);
            AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_CONFERENCE_ENDED, nullptr, 0);
        }
    }
    // Also after a service join, which reports none: the next call's first reason wins.
    call.endReason = APP_CALL_END_REASON_NONE;
    ForgetCall(logic);
    {
        ZetMutexGuard guard(&logic->lock);
        logic->routerAddress[0] = logic->routerIdentity[0] = '\0';
    }
    // The user's own mute and privacy choices end with the call. The server's mute and videoMuted
    // are not touched here.
    logic->microphoneMuted = 0;
    logic->videoPrivate = 0;
    call.threadFlags[APP_CALL_THREAD_LEAVE] = 0;
    call.threadFlags[APP_CALL_THREAD_CLEANUP] = 0;
    AppAlarmsClearAll(&logic->statistics.alarms, &logic->statistics.sourceLimits);
    SetState(logic, APP_STATE_IDLE);
    call.callKind = APP_CALL_KIND_NONE;
    call.pointToPoint = 0;
    call.forceProxy = call.retrying = 0;
    // An answer thread may still be running, for instance after a decline. Its end event finds
    // that the state is no longer answering and does nothing more.
    call.threadFlags[APP_CALL_THREAD_ANSWER] = 0;
    // A delayed camera start or stop and a camera reconfiguration belong to the call.
    AppLogicDropCameraTimer(logic);
    logic->cameraTimerState = 0;
    logic->cameraRestartPending = 0;
    if (call.directJoin == 0)
        RestoreManagerAfterCall(logic);
    call.directJoin = 0;
    call.userCancel = 0;
    // Stopped this late because the leave report at the top still goes through the endpoint.
    if (call.stopManager != 0 && logic->emcpClient != nullptr)
        logic->operations->emcpStop(logic->emcpClient);
    // Sent after the state and the fields are reset, so whoever receives it can start a new call.
    AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_CONFERENCE_STATUS_CLEARED, nullptr, 0);
    ZET_LOG_INFO(gAppCallFlowCategory.Get(), "Conference status cleared");
}

void AppCallFlowOnEmcpRequest(AppLogic *logic, uint32_t type, void *request) {
    // Indexed by the distance from APP_EMCP_EVENT_INVITE, so the order of the texts must follow
    // the event values, and `type` must be one of those six.
    static constexpr const char *kEmpty[] = {
        "Invite called with no parameters", "EMCP Calling event received with no parameters",
        "EMCP Rejected (StopAlert) event received with no parameters", "Leave called with no parameters",
        "Join called with no parameters", "called with empty request!",
    };
    if (request == nullptr) {
        ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "%s", kEmpty[type - APP_EMCP_EVENT_INVITE]);
        return;
    }
    switch (type) {
    case APP_EMCP_EVENT_INVITE:
        return EmcpInvite(logic, static_cast<AppEmcpEndpointInviteRequest *>(request));
    case APP_EMCP_EVENT_CALLING:
        return EmcpCalling(logic, static_cast<AppEmcpEndpointCallingRequest *>(request));
    case APP_EMCP_EVENT_REJECT:
        return EmcpReject(logic, static_cast<AppEmcpEndpointRejectRequest *>(request));
    case APP_EMCP_EVENT_CANCEL:
        return EmcpCancel(logic, static_cast<AppEmcpEndpointCancelRequest *>(request));
    case APP_EMCP_EVENT_JOIN:
        return EmcpJoin(logic, static_cast<AppEmcpEndpointJoinRequest *>(request));
    // Leave has no case of its own: callers must pass only manager events, since every remaining
    // type is handled as a leave.
    default:
        return EmcpLeave(logic, static_cast<AppEmcpEndpointLeaveRequest *>(request));
    }
}

// Returns true when the event belongs to the call flow, even if it could not be carried out, and
// false to let others handle it.
ZetBool AppCallFlowOnGuiEvent(AppLogic *logic, const AppLogicEvent *event) {
    switch (event->type) {
    case NORVU_CLIENT_IN_EVENT_CANCEL:
        Cancel(1, logic);
        return ZET_TRUE;
    case NORVU_CLIENT_IN_EVENT_LEAVE:
        Leave(logic);
        return ZET_TRUE;
    case NORVU_CLIENT_IN_EVENT_ANSWER:
        EmcpAnswer(logic);
        return ZET_TRUE;
    case NORVU_CLIENT_IN_EVENT_DECLINE:
        EmcpDecline(logic);
        return ZET_TRUE;
    case NORVU_CLIENT_IN_EVENT_START_FRAMEWORK:
        StartFw(logic);
        return ZET_TRUE;
    case NORVU_CLIENT_PRIVATE_IN_EVENT_JOIN_SVCS:
        // The size must match exactly before the cast. A bad record is logged and still counts as
        // handled.
        if (event->parameter == nullptr || event->size != sizeof(AppJoinSvcsRecord)) {
            ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "JoinSvcs: record of %u bytes", event->size);
            return ZET_TRUE;
        }
        JoinSvcs(logic, static_cast<const AppJoinSvcsRecord *>(event->parameter));
        return ZET_TRUE;
    default:
        return ZET_FALSE;
    }
}

// Accepting does not join. The state moves to accepted and the manager's join command takes it
// from there. If the answer can't be sent the state stays answering, so the user can try again or
// the ring timeout can end it.
void EmcpAnswer(AppLogic *logic) {
    if (logic->state != APP_STATE_ANSWERING)
        return;
    ZetBool sent = ZET_FALSE;
    ReportAnswer(logic, kAnswerAccepted, &sent);
    if (!sent)
        return;
    ZET_LOG_INFO(gAppCallFlowCategory.Get(), "Response sent to server: fromUserID = %s",
                 AppCallFlowCall(logic).inviteSource);
    SetState(logic, APP_STATE_ACCEPTED);
}

void EmcpDecline(AppLogic *logic) {
    if (logic->state != APP_STATE_ANSWERING)
        return;
    ZetBool sent = ZET_FALSE;
    ReportAnswer(logic, kAnswerDeclined, &sent);
    // An unsent decline leaves the invite ringing, as in EmcpAnswer. A sent one is cleared without
    // an end reason, so the user gets no message about their own choice.
    if (!sent)
        return;
    ZET_LOG_INFO(gAppCallFlowCategory.Get(), "Declined call from user %s", AppCallFlowCall(logic).inviteSource);
    ClearConferenceStatus(logic);
}

void Cancel(uint8_t userCancel, AppLogic *logic) {
    AppCallFlowState &call = AppCallFlowCall(logic);
    switch (logic->state.load()) {
    case APP_STATE_CALLING:
        ZET_LOG_INFO(gAppCallFlowCategory.Get(), "in state %s, will end call", StateName(logic));
        // Stored before the stop in each branch, so that whatever runs because of the stop already
        // finds it.
        call.userCancel = userCancel;
        ZET_LOG_DEBUG(gAppCallFlowCategory.Get(), "Stopping calling thread");
        // The state stays calling on purpose: AppCallFlowOnCallingThreadEnd needs it to report the
        // cancel to the manager and clear the call.
        call.threadFlags[APP_CALL_THREAD_CALLING] = 0;
        break;
    case APP_STATE_JOINING:
        ZET_LOG_INFO(gAppCallFlowCategory.Get(), "in state %s, will stop join", StateName(logic));
        call.userCancel = userCancel;
        AppCallFlowStopJoin(logic);
        break;
    case APP_STATE_JOINED:
        ZET_LOG_INFO(gAppCallFlowCategory.Get(), "in state %s, will leave", StateName(logic));
        call.userCancel = userCancel;
        Leave(logic);
        break;
    default:
        ZET_LOG_WARNING(gAppCallFlowCategory.Get(), "in state %s - nothing to do", StateName(logic));
        break;
    }
}

// Starts the user's leave of a joined conference; in other states it does nothing. The work
// continues in the leave thread's end event, then in the cleanup thread's.
void Leave(AppLogic *logic) {
    if (!ParticipantExists(logic) || logic->state != APP_STATE_JOINED)
        return;
    ZET_LOG_INFO(gAppCallFlowCategory.Get(), "Leave called. Leaving conference");
    AppFeccClearSelectedParticipant();
    EmptyQueue(&logic->leaveQueue);
    // From here on a disconnect from the router is ignored, because AppCallFlowOnRemoteDisconnect
    // acts only while joined.
    SetState(logic, APP_STATE_LEAVING);
    AppLogicStopStatistics(logic);
    AppCallFlowState &call = AppCallFlowCall(logic);
    ForgetCall(logic);
    // Set before the thread is started, so the thread can't run with the value of an earlier
    // leave.
    call.awaitLeaveAck = 1;
    StartLeaveOrClear(logic);
}

void AppCallFlowOnJoinThreadEnd(AppLogic *logic, AppLogicEvent *event) {
    AppCallFlowReleaseThread(logic, APP_CALL_THREAD_JOIN);
    // Has to fall before a retry: StartJoin would otherwise take the join for running and start
    // nothing.
    AppCallFlowCall(logic).threadFlags[APP_CALL_THREAD_JOIN] = 0;
    const ZetBool cancelled = EventByte(event) != 0 ? ZET_TRUE : ZET_FALSE;
    switch (event->type) {
    case APP_INTERNALEVENT_JOINTHREADEND_GOOD:
        // A join that succeeded after the user cancelled must still be left properly, so it goes
        // through the leave thread instead of just being cleared.
        return cancelled ? EndJoin(logic, ZET_FALSE, ZET_TRUE) : JoinGood(logic);
    case APP_INTERNALEVENT_JOINTHREADEND_RETRY:
        if (!cancelled)
            return EndJoin(logic, ZET_TRUE, ZET_FALSE);
        break;
    case APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT:
        if (!cancelled)
            return EndJoin(logic, ZET_TRUE, ZET_TRUE);
        break;
    default:
        break;
    }
    if (logic->state != APP_STATE_JOINING)
        AppLogicSendUserMessage(logic, kAppCallFlowMessageJoinFailed, 0);
    // Reached by failures and by cancelled retries or timeouts; neither a leave nor a cleanup
    // thread is run for them.
    ClearConferenceStatus(logic);
}

void AppCallFlowOnLeaveThreadEnd(AppLogic *logic, AppLogicEvent *) {
    AppCallFlowReleaseThread(logic, APP_CALL_THREAD_LEAVE);
    AppCallFlowCall(logic).threadFlags[APP_CALL_THREAD_LEAVE] = 0;
    if (!ParticipantExists(logic)) {
        AppLogicSendUserMessage(logic, kMessageCallEnded, 0);
        return;
    }
    // Kept from before SetState changes it, as the last line still needs to know whether this was
    // a final leave.
    const uint32_t state = logic->state;
    if (state == APP_STATE_LEAVING) {
        SetState(logic, APP_STATE_CLEANUP);
    } else if (state == APP_STATE_LEAVING_RETRY) {
        SetState(logic, APP_STATE_CLEANUP_RETRY);
    } else {
        AppLogicSendUserMessage(logic, kMessageCallEnded, 0);
        return ClearConferenceStatus(logic);
    }
    StartCleanupOrClear(logic, state == APP_STATE_LEAVING ? ZET_TRUE : ZET_FALSE);
}

void AppCallFlowOnCleanupThreadEnd(AppLogic *logic, AppLogicEvent *) {
    AppCallFlowReleaseThread(logic, APP_CALL_THREAD_CLEANUP);
    AppCallFlowCall(logic).threadFlags[APP_CALL_THREAD_CLEANUP] = 0;
    const uint32_t state = logic->state;
    // After a retry's cleanup the call is not over, so nothing is cleared and the texts of the
    // join stay for the next attempt.
    if (state == APP_STATE_CLEANUP_RETRY)
        return RetryJoin(logic);
    if (state == APP_STATE_CLEANUP) {
        ClearConferenceStatus(logic);
        // A leave chosen by the user has no end reason, so ClearConferenceStatus stays silent and
        // the page learns of the end here.
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_CONFERENCE_ENDED, nullptr, 0);
        return;
    }
    AppLogicSendUserMessage(logic, kMessageCallEnded, 0);
    ClearConferenceStatus(logic);
}

void AppCallFlowOnAnswerThreadEnd(AppLogic *logic, AppLogicEvent *) {
    AppCallFlowState &call = AppCallFlowCall(logic);
    AppCallFlowReleaseThread(logic, APP_CALL_THREAD_ANSWER);
    call.threadFlags[APP_CALL_THREAD_ANSWER] = 0;
    // The user answered or declined, or the manager withdrew the invite, before the thread ended;
    // the late event must not end what came after.
    if (logic->state != APP_STATE_ANSWERING)
        return;
    ZET_LOG_INFO(gAppCallFlowCategory.Get(), "No response from user. Terminating call");
    ReportAnswer(logic, kAnswerNotAnswered);
    // Recorded before the clearing, which resets pointToPoint and shows the inviter's name with
    // either reason.
    SetConferenceEndReason(logic, call.pointToPoint != 0 ? 90 : 83);
    ClearConferenceStatus(logic);
}

void AppCallFlowOnCallingThreadEnd(AppLogic *logic, AppLogicEvent *) {
    AppCallFlowReleaseThread(logic, APP_CALL_THREAD_CALLING);
    AppCallFlowCall(logic).threadFlags[APP_CALL_THREAD_CALLING] = 0;
    // After a reject the call is already idle, and after a join command it is joining; only a call
    // still ringing is cancelled. That covers both a user's cancel and ringing that ran out.
    if (logic->state != APP_STATE_CALLING)
        return;
    if (!logic->operations->emcpReportCancelCall(logic->emcpClient))
        ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "AppEmcpEndpointReportCancelCall() returned error");
    ClearConferenceStatus(logic);
}

void AppCallFlowOnRemoteDisconnect(AppLogic *logic, AppLogicEvent *event) {
    ZET_LOG_INFO(gAppCallFlowCategory.Get(), "Disconnected from NorvuRouter");
    // While the endpoint is leaving by itself a disconnect is expected, and the leave thread's end
    // event carries the teardown on.
    if (!ParticipantExists(logic) || logic->state != APP_STATE_JOINED)
        return;
    AppLogicStopStatistics(logic);
    // A missing parameter or one of the wrong size leaves 0, which is treated as a disconnect by
    // the server.
    uint32_t reason = 0;
    if (event->parameter != nullptr && event->size == sizeof reason)
        memcpy(&reason, event->parameter, sizeof reason);
    AppCallFlowState &call = AppCallFlowCall(logic);
    if (reason == 0) {
        ZET_LOG_INFO(gAppCallFlowCategory.Get(), "Disconnected by server");
        // Has no effect when EmcpLeave has already recorded the manager's reason.
        SetConferenceEndReason(logic, call.pointToPoint != 0 ? 39 : 80);
    } else if (reason == 1 || reason == 2) {
        ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "Connection to server lost");
        SetConferenceEndReason(logic, 78);
    } else {
        ZET_LOG_ERROR(gAppCallFlowCategory.Get(), "Disconnected");
        SetConferenceEndReason(logic, 80);
    }
    AppFeccClearSelectedParticipant();
    // The connection is gone, so there is no one to leave and the leave thread is skipped.
    SetState(logic, APP_STATE_CLEANUP);
    ForgetCall(logic);
    // Passes false because a reason is recorded by now, and with it ClearConferenceStatus
    // announces the end itself, except after a service join.
    StartCleanupOrClear(logic, ZET_FALSE);
}
