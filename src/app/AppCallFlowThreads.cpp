// The call's worker threads (join, leave, cleanup, calling, answering), the
// signalling call-backs and timers that wake them, the service join and the
// call's end at engine stop. A worker reads the event thread's call fields only
// as they were when it started; call-backs and timers write one result byte
// before the push that wakes the waiting thread, which reads it after its pop.
#include <string.h>

#include <mutex>

#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetString.h"
#include "Os/ZetTimer.h"
#include "Os/ZetUri.h"
#include "app/AppCallFlow.h"
#include "app/AppCallObjects.h"
#include "app/AppConfiguration.h"
#include "app/AppLogicStatistics.h"
#include "app/NorvuClient.h"
#include "appframework/ZetAppFramework.h"
#include "client/ZetLocalParticipant.h"
#include "transport/ZetTransportAddress.h"

namespace {

ZetNamedLogCategory gAppCallFlowThreadsCategory("App");

constexpr uint32_t kMessageJoinFailed = 42;
constexpr uint32_t kMessageQueueFull = 86;
constexpr uint32_t kAppCallFlowThreadsMessageInCall = 51;
constexpr uint32_t kMessageUnexpected = 52;
constexpr uint32_t kEndProcessingCancelled = 200;
// Announced to the page once, in the start record's numProgressSteps, before the first progress
// event goes out.
constexpr uint32_t kJoinSteps = 6;
constexpr uint32_t kCallingRounds = 35;
constexpr uint32_t kDefaultJoinRetrySeconds = 6;
constexpr ZetTime kSecond = 1000LL * 1000000LL;
// Longest wait for the router's answer to a leave. ZetTime counts nanoseconds here, so this is 30
// * 1,000,000,000.
constexpr ZetTime kLeaveWait = 30 * kSecond;
constexpr ZetTime kWakeRetry = 10LL * 1000000LL;

// Indexed by APP_CALL_THREAD_*, so the order must follow that enum, as must the order of kEntries
// further down.
constexpr const char *kThreadNames[APP_CALL_THREAD_COUNT] = {
    "AppLogicJoinThread",    "AppLogicLeaveThread",     "AppLogicCleanupThread",
    "AppLogicCallingThread", "AppLogicAnsweringThread", "AppLogicStartFwThread",
};

AppCallFlowState &Call(AppLogic *logic) { return logic->call; }
AppLogic *Logic(void *data) { return static_cast<AppLogic *>(data); }

void AppCallFlowThreadsSetState(AppLogic *logic, uint32_t state) { AppCallFlowSetState(logic, state); }

void SendWord(AppLogic *logic, uint32_t event, uint32_t value) {
    AppLogicSendOutEvent(logic, event, &value, sizeof value);
}

// A worker's last step: its end event, unless engine stop ends the call itself.
void PostEnd(AppLogic *logic, uint32_t thread, uint32_t type, const void *parameter, uint32_t size,
             const char *error) {
    // threadDone is the worker's last write, set whether or not the event could be queued, because
    // WakeAndRelease keeps pushing into the worker's queue until it sees it. During engine stop no
    // event is posted: the event thread has stopped, and ForceTerminatecall joins the workers and
    // clears the call itself.
    AppCallFlowState &call = Call(logic);
    if (call.terminating == 0 && !OnEvent(logic, APP_EVENT_SOURCE_INTERNAL, type, parameter, size)) {
        ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "%s", error);
        AppLogicSendUserMessage(logic, kMessageQueueFull, 0);
    }
    call.threadDone[thread] = 1;
}

ZetTimerManager *Timers(AppLogic *logic) {
    // A manager set in the call state takes precedence over the framework loop's. The result is
    // null when there is neither, and both callers treat that like a timer that could not be made.
    if (Call(logic).timerManager != nullptr)
        return Call(logic).timerManager;
    ZetSocketTimerLoop *loop = ZetAppGetSocketTimerLoop();
    return loop != nullptr ? ZetSocketTimerLoopGetTimerManager(loop) : nullptr;
}

// The pushed pointer is just a token; the waiters ignore the popped item and read the result bytes
// instead. The byte must therefore be written before this call, or the woken thread would find no
// outcome.
void WakeQueue(ZetQueue *queue, AppLogic *logic) {
    // A full queue already wakes the waiter.
    ZetQueueTryPush(queue, logic);
}

void AppCallFlowThreadsEmptyQueue(ZetQueue *queue) { AppCallFlowEmptyQueue(queue); }

ZetAppParticipantHandle *Participant(AppLogic *logic) {
    // Null until the application objects exist. PlaceCall may pass the result on unchecked because
    // the join thread has got past EnsureAppObj by then; the leave thread and engine stop have no
    // such guarantee and check it.
    return logic->appObj != nullptr ? &logic->appObj->appParticipant : nullptr;
}

// ---- the join thread ----

bool EnsureAppObj(AppLogic *logic);

void OnJoinTimerExpiry(ZetTimer *, void *data) {
    AppLogic *logic = Logic(data);
    ZET_LOG_WARNING(gAppCallFlowThreadsCategory.Get(), "Join timeout happened");
    Call(logic).joinTimedOut = 1;
    WakeQueue(&logic->joinQueue, logic);
}

void OnLeaveTimerExpiry(ZetTimer *, void *data) {
    AppLogic *logic = Logic(data);
    Call(logic).leaveTimedOut = 1;
    ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "Leave timer expired");
    WakeQueue(&logic->leaveQueue, logic);
}

bool Running(AppLogic *logic) { return Call(logic).threadFlags[APP_CALL_THREAD_JOIN] != 0; }

void Progress(AppLogic *logic) {
    // Silent once the run flag is clear, so a cancelled join reports no further steps to the page.
    if (Running(logic))
        AppLogicSendOutEvent(logic, Call(logic).retrying ? NORVU_CLIENT_OUT_EVENT_RETRYING_PROGRESS
                                                          : NORVU_CLIENT_OUT_EVENT_JOIN_PROGRESS,
                             nullptr, 0);
}

void AtJoinPoint(AppLogic *logic, uint32_t point) {
    const AppCallFlowHooks *hooks = Call(logic).hooks;
    if (hooks != nullptr && hooks->joinPoint != nullptr)
        hooks->joinPoint(logic, point);
}

// Logs a cancel seen at `point`; true when the join should stop.
bool Cancelled(AppLogic *logic, const char *point) {
    // The run flag alone decides. userCancel just picks the log text, since a join is also stopped
    // without the user, for instance by engine stop.
    if (Running(logic))
        return false;
    if (Call(logic).userCancel != 0)
        ZET_LOG_DEBUG(gAppCallFlowThreadsCategory.Get(), "got user cancel %s", point);
    else
        ZET_LOG_DEBUG(gAppCallFlowThreadsCategory.Get(), "Call is cancelled %s", point);
    return true;
}

// A retry goes through the relay proxy, which speaks IPv4 only.
bool RouterIsIpv6Only(AppLogic *logic) {
    // Works on a private copy that is cut at the first ';' and then read from its sixth character:
    // "scip:host:port;transport=TLS" becomes "scip:host:port" and "host:port" is resolved. Text
    // shorter than the five-character prefix, a failed lookup and an empty result all give false,
    // so in doubt the retry goes ahead.
    char host[128];
    const size_t length = strnlen(logic->routerAddress, sizeof host - 1);
    memcpy(host, logic->routerAddress, length);
    host[length] = '\0';
    char *end = strchr(host, ';');
    if (end != nullptr)
        *end = '\0';
    if (strlen(host) < 5)
        return false;
    ZetHost resolved;
    if (ZetHostConstructFromString(&resolved, host + 5, logic->allocator) == nullptr)
        return false;
    bool any = false, v4 = false;
    // One IPv4 address among the results is enough to allow the retry; true needs at least one
    // address and none of them IPv4.
    for (const ZetSocketAddress *a = resolved.begin; a != resolved.end; ++a) {
        any = true;
        v4 = v4 || a->family == AF_INET;
    }
    ZetHostDestruct(&resolved);
    return any && !v4;
}

uint32_t JoinTimerSeconds(AppLogic *logic) {
    AppConfiguration *c = logic->configuration;
    // Without a configuration the wait is 6 seconds and is not stretched. With one, the
    // limited-bandwidth preference triples the configured value, so 6 becomes 18 seconds.
    const uint32_t seconds = c != nullptr ? AppConfigurationGetJoinRetryTimer(c) : kDefaultJoinRetrySeconds;
    const bool narrow =
        c != nullptr && AppConfigurationGetVideoPreferences(c) == ZET_APP_VIDEO_PREFERENCE_LIMITED_BANDWIDTH;
    return narrow ? 3 * seconds : seconds;
}

// Places the call and waits for its outcome; the end event to post, or
// JOINTHREADEND_BAD for the teardown of a failed join.
uint32_t PlaceCall(AppLogic *logic, bool withTimer) {
    AppCallFlowState &call = Call(logic);
    // Results and wake tokens of an earlier attempt are dropped before the call is placed; a
    // leftover token would end the wait below at once with no result set. A stop whose token is
    // swept away here is still noticed, because AppCallFlowStopJoin clears the run flag before it
    // pushes and that flag is looked at again after ZetAppParticipantJoin.
    call.joinAcknowledged = call.joinRefused = call.joinTimedOut = 0;
    AppCallFlowThreadsEmptyQueue(&logic->joinQueue);
    ZetTimer timer{};
    bool timerMade = false;
    // The timer is started before the call is placed, so its time also covers
    // ZetAppParticipantJoin itself. It lives on this thread's stack and its expiry pushes into the
    // join queue, hence each return after a successful construct destroys it first.
    if (withTimer) {
        ZetTimerManager *manager = Timers(logic);
        if (manager == nullptr || ZetTimerConstruct(&timer, OnJoinTimerExpiry, logic, manager) == nullptr) {
            ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "ZetTimerConstruct() returned error!");
            AppLogicSendUserMessage(logic, kMessageJoinFailed, 0);
            return APP_INTERNALEVENT_JOINTHREADEND_BAD;
        }
        timerMade = true;
        if (!ZetTimerStart(&timer, (ZetTime)JoinTimerSeconds(logic) * kSecond)) {
            ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "ZetTimerStart() returned ZET_FALSE!");
            AppLogicSendUserMessage(logic, kMessageJoinFailed, 0);
            ZetTimerDestruct(&timer);
            return APP_INTERNALEVENT_JOINTHREADEND_BAD;
        }
    }
    uint32_t end = APP_INTERNALEVENT_JOINTHREADEND_BAD;
    ZetUri uri;
    if (ZetUriConstructCStr(&uri, logic->routerAddress, logic->allocator) == nullptr) {
        ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "ZetUriConstructCStr() returned error!");
        AppLogicSendUserMessage(logic, kMessageJoinFailed, 0);
        if (timerMade)
            ZetTimerDestruct(&timer);
        return end;
    }
    // The conference travels as the user part of the router's URI.
    ZetStringAssignCStr(&uri.user, call.conferenceId);
    ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "joining conference at selected NorvuRouter");
    // A join that fails at once is treated like a refusal by the router: with a timer running it
    // leads to a retry, without one to a failed join.
    if (!ZetAppParticipantJoin(Participant(logic), &uri)) {
        ZET_LOG_WARNING(gAppCallFlowThreadsCategory.Get(), "ZetAppParticipantJoin failed");
        call.joinRefused = 1;
    }
    ZetUriDestruct(&uri);
    ZET_LOG_DEBUG(gAppCallFlowThreadsCategory.Get(), "returned from ZetAppParticipantJoin()");
    // A call-back may already have reported a refusal while ZetAppParticipantJoin was running;
    // then there is nothing left to wait for. An early acknowledgement needs no such check, as its
    // token is in the queue and the pop returns at once.
    bool wait = call.joinRefused == 0;
    if (Cancelled(logic, "after ZetAppParticipantJoin()")) {
        SendWord(logic, NORVU_CLIENT_OUT_EVENT_END_PROCESSING, kEndProcessingCancelled);
        // A stopped join does not wait for a router that may never answer.
        wait = false;
    } else {
        Progress(logic);
    }
    bool stopped = false;
    if (wait) {
        void *item;
        // Blocks until an acknowledgement, a refusal, the timer or a stop pushes a token. With no
        // timer this wait has no limit of its own, so whoever wants the thread to end must clear
        // the run flag and push, as AppCallFlowStopJoin does.
        if (ZetQueuePop(&logic->joinQueue, &item) != ZET_QUEUE_STATUS_OK) {
            ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "past ZetQueuePop(), queue stopped prematurely!");
            AppLogicSendUserMessage(logic, kMessageJoinFailed, 0);
            stopped = true;
        } else if (Cancelled(logic, "after blocking ZetQueuePop()")) {
            SendWord(logic, NORVU_CLIENT_OUT_EVENT_END_PROCESSING, kEndProcessingCancelled);
        } else {
            Progress(logic);
        }
    }
    if (!stopped) {
        // Several results can be set by the time the thread wakes, so the order of these tests is
        // the order of precedence. An acknowledgement wins even over a cancel, because the router
        // has the call up by then; the cancel still reaches the event thread in the end event's
        // byte. A cancel or stop comes before a refusal or timeout, so that a call nobody wants
        // any more is not retried.
        if (call.joinAcknowledged != 0) {
            end = APP_INTERNALEVENT_JOINTHREADEND_GOOD;
        } else if (call.userCancel != 0) {
            ZET_LOG_WARNING(gAppCallFlowThreadsCategory.Get(), "Call request is cancelled by user.");
        } else if (!Running(logic)) {
            ZET_LOG_WARNING(gAppCallFlowThreadsCategory.Get(), "EMCP leave event or user signed out.");
        } else if (call.joinRefused != 0) {
            // A timer means this was a direct attempt with a relay proxy still in reserve, so a
            // refusal asks for a retry. Without a timer there is nothing to fall back to: the join
            // has failed, and a reason is recorded unless one is already there.
            if (withTimer) {
                end = APP_INTERNALEVENT_JOINTHREADEND_RETRY;
            } else {
                ZET_LOG_WARNING(gAppCallFlowThreadsCategory.Get(), "JoinNAck() called!");
                // The event thread owns the reason; it is waiting for this thread's end.
                if (call.endReason == APP_CALL_END_REASON_NONE)
                    call.endReason = 38;
            }
        } else if (call.joinTimedOut != 0) {
            end = APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT;
        } else {
            ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "past ZetQueuePop(), no callbacks!");
            AppLogicSendUserMessage(logic, kMessageJoinFailed, 0);
        }
    }
    if (timerMade)
        ZetTimerDestruct(&timer);
    return end;
}

// The teardown of a failed join, while the event thread waits for this thread's end.
void TearDownFailedJoin(AppLogic *logic) {
    // While the media stop, the state is leaving, so a disconnect reported meanwhile counts as the
    // end of a leave and not as a refused join. The former state is put back before the end event
    // is posted, so the event thread finds the state it was in. The media are stopped before the
    // participant is destroyed.
    const uint32_t previous = logic->state;
    AppCallFlowThreadsSetState(logic, APP_STATE_LEAVING);
    StopMedia(logic);
    AppCallFlowThreadsSetState(logic, previous);
    DestroyZetAppParticipant(logic);
}

int32_t JoinThreadEntry(ZetThread *, void *data) {
    AppLogic *logic = Logic(data);
    AppCallFlowState &call = Call(logic);
    const bool retrying = call.retrying != 0;
    // Checked before anything is built or announced: the page is told that processing has ended,
    // and the end event carries 0 because the user cancelled nothing.
    if (retrying && RouterIsIpv6Only(logic)) {
        ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(),
                     "NorvuRouter has only IPV6 address. Will not retry using NorvuProxy");
        SendWord(logic, NORVU_CLIENT_OUT_EVENT_END_PROCESSING, kEndProcessingCancelled);
        const uint8_t cancelled = 0;
        PostEnd(logic, APP_CALL_THREAD_JOIN, APP_INTERNALEVENT_JOINTHREADEND_BAD, &cancelled, 1,
                "OnEvent() returned error!");
        return 0;
    }
    NorvuClientOutEventProgress start{};
    start.numProgressSteps = kJoinSteps;
    // A retry leaves the caption empty; the record was zeroed above.
    if (!retrying)
        snprintf(start.caption, sizeof start.caption, "%s", call.conferenceId);
    AppLogicSendOutEvent(logic, retrying ? NORVU_CLIENT_OUT_EVENT_RETRYING : NORVU_CLIENT_OUT_EVENT_JOINING, &start,
                         sizeof start);
    char proxyAddress[128] = "", proxyPort[8] = "";
    bool withTimer = false;
    call.useProxy = 0;
    // Picks the route. A direct join uses neither proxy nor timer. With a known proxy, a retry or
    // a forced proxy goes through it without a timer, since no further fall-back remains, while a
    // first attempt goes straight to the router with the timer running, so that a refusal or a
    // timeout can be followed by a retry. With no known proxy the call goes straight to the
    // router, untimed.
    if (call.directJoin == 0) {
        GetCurrentNorvuRouterProxyAddress(logic, proxyAddress, proxyPort);
        if (proxyAddress[0] != '\0') {
            if (retrying || call.forceProxy != 0)
                call.useProxy = 1;
            else
                withTimer = true;
        }
    }
    // Emptied so that the participant is created without the proxy, even though one is known, when
    // this attempt goes direct.
    if (call.useProxy == 0)
        proxyAddress[0] = proxyPort[0] = '\0';
    uint32_t end = APP_INTERNALEVENT_JOINTHREADEND_BAD;
    bool teardown = false;
    // Runs once; each break jumps to the common ending below. `teardown` stays false until the
    // media have been started, so earlier exits must undo their own work before they break.
    do {
        AtJoinPoint(logic, APP_JOIN_POINT_BEFORE_OBJECTS);
        if (Cancelled(logic, "before CreateZetAppObj()"))
            break;
        Progress(logic);
        if (!EnsureAppObj(logic)) {
            ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "CreateZetAppObj() returned error!");
            break;
        }
        char displayName[128];
        AppLogicGetSignedInUserName(logic, displayName, sizeof displayName);
        // The user id stands in when the signed-in user has no name.
        if (displayName[0] == '\0')
            snprintf(displayName, sizeof displayName, "%s", logic->userId);
        if (!CreateZetAppParticipant(displayName, proxyPort, proxyAddress, logic, logic->userId,
                                     call.directJoin != 0 ? ZET_TRUE : ZET_FALSE)) {
            ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "CreateZetAppParticipant() returned error!");
            break;
        }
        SetMaxSendReceiveBandWidth(logic);
        // Only a fall-back to the relay proxy is worth an alarm, not a forced one.
        if (call.useProxy != 0 && call.forceProxy == 0)
            RaiseAlarm(logic, APP_ALARM_USING_PROXY, 1);
        else
            ClearAlarm(logic, APP_ALARM_USING_PROXY);
        AtJoinPoint(logic, APP_JOIN_POINT_AFTER_OBJECTS);
        if (Cancelled(logic, "after CreateZetAppObj()")) {
            // The media have not been started yet, so destroying the participant is enough and the
            // full teardown is skipped.
            DestroyZetAppParticipant(logic);
            break;
        }
        Progress(logic);
        StartMedia(logic);
        // Set before the next cancel point, because a cancel seen there has to stop the media as
        // well.
        teardown = true;
        AtJoinPoint(logic, APP_JOIN_POINT_AFTER_MEDIA);
        if (Cancelled(logic, "after StartMedia()"))
            break;
        Progress(logic);
        end = PlaceCall(logic, withTimer);
        // For a good end the participant and the media stay up for the call. They are also left
        // standing for a retry or a timeout, so the handling of those end events has to deal with
        // them.
        teardown = end == APP_INTERNALEVENT_JOINTHREADEND_BAD;
    } while (false);
    if (teardown)
        TearDownFailedJoin(logic);
    // Read after the teardown, so a user's cancel that arrives while the media are being stopped
    // is still reported in the end event.
    const uint8_t cancelled = call.userCancel;
    if (end == APP_INTERNALEVENT_JOINTHREADEND_BAD)
        SendWord(logic, NORVU_CLIENT_OUT_EVENT_END_PROCESSING, kEndProcessingCancelled);
    PostEnd(logic, APP_CALL_THREAD_JOIN, end, &cancelled, sizeof cancelled, "OnEvent() returned error!");
    return 0;
}

// ---- leave and cleanup ----

int32_t LeaveThreadEntry(ZetThread *, void *data) {
    AppLogic *logic = Logic(data);
    AppCallFlowState &call = Call(logic);
    StopMedia(logic);
    // Cleared before the leave is sent, since the acknowledgement can arrive before
    // ZetAppParticipantLeave returns and would otherwise be wiped out.
    call.leaveAcknowledged = call.leaveTimedOut = 0;
    ZetTimer timer{};
    bool wait = call.awaitLeaveAck != 0;
    bool timerMade = false;
    if (wait) {
        ZetTimerManager *manager = Timers(logic);
        if (manager == nullptr || ZetTimerConstruct(&timer, OnLeaveTimerExpiry, logic, manager) == nullptr) {
            ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "ZetTimerConstruct() returned error!");
            wait = false; // never wait without a bound
        } else {
            timerMade = true;
            // Started before the leave is sent, so the 30 seconds include the time spent in that
            // call. If the timer cannot be made or started, the leave still goes out but nobody
            // waits for its answer.
            if (!ZetTimerStart(&timer, kLeaveWait)) {
                ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "ZetTimerStart() returned ZET_FALSE!");
                wait = false;
            }
        }
    }
    ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "Leaving conference");
    ZetAppParticipantHandle *participant = Participant(logic);
    if (participant != nullptr)
        ZetAppParticipantLeave(participant);
    ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "returned from ZetAppParticipantLeave()");
    // Engine stop skips the wait. If it begins just after this test, WakeAndRelease pushes into
    // the leave queue until the thread is done, so the pop still returns.
    if (wait && call.terminating == 0) {
        void *item;
        if (ZetQueuePop(&logic->leaveQueue, &item) != ZET_QUEUE_STATUS_OK)
            ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "past ZetQueuePop(), queue stopped prematurely!");
        else if (call.leaveAcknowledged == 0)
            ZET_LOG_WARNING(gAppCallFlowThreadsCategory.Get(), "past ZetQueuePop(), no callback");
    }
    if (timerMade)
        ZetTimerDestruct(&timer);
    PostEnd(logic, APP_CALL_THREAD_LEAVE, APP_INTERNALEVENT_LEAVETHREADEND, nullptr, 0, "OnEvent() returned error!");
    return 0;
}

int32_t CleanupThreadEntry(ZetThread *, void *data) {
    AppLogic *logic = Logic(data);
    // The media are stopped before the participant is destroyed, in the same order as in
    // TearDownFailedJoin.
    StopMedia(logic);
    ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "Cleaning up conference");
    DestroyZetAppParticipant(logic);
    ZET_LOG_DEBUG(gAppCallFlowThreadsCategory.Get(), "returned from DestroyZetAppParticipant()");
    PostEnd(logic, APP_CALL_THREAD_CLEANUP, APP_INTERNALEVENT_CLEANUPTHREADEND, nullptr, 0,
            "OnEvent() returned error!");
    return 0;
}

// ---- ringing ----

int32_t CallingThreadEntry(ZetThread *, void *data) {
    AppLogic *logic = Logic(data);
    AppCallFlowState &call = Call(logic);
    // With a step of one second this rings for at most 35 seconds. State and flag are looked at
    // again after the sleep, so no progress is sent for a call that has moved on during it; a stop
    // is noticed within one step.
    for (uint32_t round = 0; round < kCallingRounds && call.threadFlags[APP_CALL_THREAD_CALLING] != 0; ++round) {
        ZetThreadSleep(call.stepLength);
        if (logic->state != APP_STATE_CALLING || call.threadFlags[APP_CALL_THREAD_CALLING] != 1)
            break;
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_CALLING_PROGRESS, nullptr, 0);
    }
    // Sent however the loop ended, whether the rounds ran out, the state changed or the flag was
    // cleared.
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_CALLING_ENDED, nullptr, 0);
    PostEnd(logic, APP_CALL_THREAD_CALLING, APP_INTERNALEVENT_CALLINGTHREADEND, nullptr, 0,
            "OnEvent() returned error on calling thread end");
    return 0;
}

int32_t AnswerThreadEntry(ZetThread *, void *data) {
    AppLogic *logic = Logic(data);
    AppCallFlowState &call = Call(logic);
    // Counts down a local copy; the shared field is written once, as 0, after the loop. A value of
    // 20 allows 20 full steps. Leaving the loop during the last step skips the decrement, so
    // `left` is still 1 and this does not count as a timeout.
    uint32_t left = call.ringTimeout;
    while (call.threadFlags[APP_CALL_THREAD_ANSWER] != 0 && left != 0) {
        ZetThreadSleep(call.stepLength);
        if (logic->state != APP_STATE_ANSWERING || call.threadFlags[APP_CALL_THREAD_ANSWER] == 0)
            break;
        --left;
    }
    call.ringTimeout = 0;
    // Both tests are needed: the time must have run out and the call must still be ringing. An
    // answer or a decline makes the thread finish without an end event.
    if (left == 0 && logic->state == APP_STATE_ANSWERING) {
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_INCOMING_CALL_ENDED, nullptr, 0);
        PostEnd(logic, APP_CALL_THREAD_ANSWER, APP_INTERNALEVENT_ANSWERTHREADEND_TIMEOUT, nullptr, 0,
                "OnEvent() returned error!");
    }
    // Without an end event the thread has to mark itself done and clear its own flag. Its record
    // stays behind until the next start of this thread or engine stop releases it.
    call.threadDone[APP_CALL_THREAD_ANSWER] = 1;
    call.threadFlags[APP_CALL_THREAD_ANSWER] = 0;
    return 0;
}

// The framework-start and join threads may both find no application objects.
std::mutex gAppObjBuild;

bool EnsureAppObj(AppLogic *logic) {
    // Whoever comes second waits here until the first has finished, then finds the objects and
    // builds none. A join started during the framework start can therefore pause at this point.
    std::lock_guard<std::mutex> hold(gAppObjBuild);
    return logic->appObj != nullptr || CreateZetAppObj(logic);
}

int32_t StartFwThreadEntry(ZetThread *, void *data) {
    AppLogic *logic = Logic(data);
    if (!EnsureAppObj(logic))
        ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "CreateZetAppObj() returned error!");
    else if (logic->roomSystem != 0)
        AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_FRAMEWORK_STARTED, nullptr, 0);
    // Posted after a failure too, because the end event is what clears the flag; otherwise StartFw
    // would ignore each later request.
    PostEnd(logic, APP_CALL_THREAD_START_FW, APP_INTERNALEVENT_STARTFWTHREADEND, nullptr, 0,
            "OnEvent() returned error!");
    return 0;
}

constexpr ZetThreadFunction kEntries[APP_CALL_THREAD_COUNT] = {
    JoinThreadEntry, LeaveThreadEntry, CleanupThreadEntry, CallingThreadEntry, AnswerThreadEntry, StartFwThreadEntry,
};

// Wakes a thread that may wait on `queue` until it is past its last step, then joins it.
void WakeAndRelease(AppLogic *logic, uint32_t thread, ZetQueue *queue) {
    AppCallFlowState &call = Call(logic);
    // No record means the thread was not started or has already been released.
    if (call.threadBuilt[thread] == 0)
        return;
    // The push is repeated every 10 ms because a single one can be lost: the join thread empties
    // its queue in PlaceCall just before it waits. A null queue skips this loop and goes straight
    // to the join, which suits threads that end by themselves or that watch a flag the caller has
    // cleared.
    while (queue != nullptr && call.threadDone[thread] == 0) {
        WakeQueue(queue, logic);
        ZetThreadSleep(kWakeRetry);
    }
    AppCallFlowReleaseThread(logic, thread);
    call.threadFlags[thread] = 0;
}

} // namespace

ZetBool AppCallFlowStartThread(AppLogic *logic, uint32_t thread) {
    AppCallFlowState &call = Call(logic);
    // Blocks until an earlier thread of this kind has finished, so the two cannot overlap on the
    // flags that are reset next.
    AppCallFlowReleaseThread(logic, thread);
    call.threadDone[thread] = 0;
    // Set before the thread starts, because the thread reads it at once; a join thread that found
    // it clear would take it for a cancel.
    call.threadFlags[thread] = 1;
    char name[16]; // the system keeps 15 characters
    // "AppLogicCallingThread", for example, is shown as "AppLogicCalling".
    snprintf(name, sizeof name, "%s", kThreadNames[thread]);
    // Halfway between the limits: a range of 1 to 99 gives 50.
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    ZetThread *record = &call.threads[thread];
    if (ZetThreadConstruct(record, name, priority, 0, kEntries[thread], logic) == nullptr) {
        ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "ZetThreadConstruct() returned error!");
        call.threadFlags[thread] = 0;
        return ZET_FALSE;
    }
    if (!ZetThreadStart(record)) {
        ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "ZetThreadStart() returned error!");
        call.threadFlags[thread] = 0;
        ZetThreadDestruct(record);
        return ZET_FALSE;
    }
    // Marked once the thread is running. Both failure paths leave it at 0, so a later release does
    // not touch a record that was not built or is already destroyed.
    call.threadBuilt[thread] = 1;
    return ZET_TRUE;
}

void AppCallFlowReleaseThread(AppLogic *logic, uint32_t thread) {
    AppCallFlowState &call = Call(logic);
    if (call.threadBuilt[thread] == 0)
        return;
    // Waits for the thread to finish, so a worker must not release itself, and a caller that needs
    // a quick return has to stop the thread first.
    ZetThreadDestruct(&call.threads[thread]);
    call.threadBuilt[thread] = 0;
}

void StartFw(AppLogic *logic) {
    // The flag stays set until the end event has been handled, so requests arriving in between are
    // dropped rather than queued.
    if (Call(logic).threadFlags[APP_CALL_THREAD_START_FW] != 0)
        return;
    AppCallFlowStartThread(logic, APP_CALL_THREAD_START_FW);
}

void AppCallFlowOnStartFwThreadEnd(AppLogic *logic, AppLogicEvent *) {
    AppCallFlowReleaseThread(logic, APP_CALL_THREAD_START_FW);
    Call(logic).threadFlags[APP_CALL_THREAD_START_FW] = 0;
}

void AppCallFlowStopJoin(AppLogic *logic) {
    // The flag goes first: a thread woken by the push must already see it clear, or it would find
    // no result and report an error. This does not wait for the thread, whose end arrives as its
    // end event.
    Call(logic).threadFlags[APP_CALL_THREAD_JOIN] = 0;
    WakeQueue(&logic->joinQueue, logic);
}

void OnJoinAck(ZetAppParticipant **participant, void *data) {
    AppLogic *logic = Logic(data);
    ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "got connect callback");
    // The self-view policy is applied in whatever state the call-back arrives; the acknowledgement
    // itself counts just while joining, so one that comes during a leave does not wake the join
    // thread.
    if (logic->configuration != nullptr)
        if (ZetLocalParticipant *local = ZetAppParticipantGetLocalParticipant(participant))
            ZetLocalParticipantSetSelfViewLoopbackPolicy(
                local, AppConfigurationGetSelfViewLoopbackPolicy(logic->configuration));
    if (logic->state == APP_STATE_JOINING) {
        Call(logic).joinAcknowledged = 1;
        WakeQueue(&logic->joinQueue, logic);
    }
}

void OnJoinNAck(ZetAppParticipant **, void *data) {
    AppLogic *logic = Logic(data);
    ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "got connect failed callback");
    if (logic->state == APP_STATE_JOINING) {
        Call(logic).joinRefused = 1;
        WakeQueue(&logic->joinQueue, logic);
    }
}

void OnRemoteDisconnect(ZetAppParticipant **, uint32_t flag, void *data) {
    AppLogic *logic = Logic(data);
    ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "Got connection failed callback");
    // Read once, so that the whole decision rests on one value even if the event thread changes
    // the state meanwhile. A disconnect while joining is a refusal. While leaving it means the
    // router is gone, so the leave thread need not sit out its 30 seconds. In other states it goes
    // to the event thread, with the flag, as a callback event.
    const uint32_t state = logic->state;
    if (state == APP_STATE_JOINING) {
        Call(logic).joinRefused = 1;
        WakeQueue(&logic->joinQueue, logic);
    } else if (state == APP_STATE_LEAVING || state == APP_STATE_LEAVING_RETRY) {
        Call(logic).leaveAcknowledged = 1;
        WakeQueue(&logic->leaveQueue, logic);
    } else if (!OnEvent(logic, APP_EVENT_SOURCE_CALLBACK, APP_CALLBACKEVENT_REMOTEDISCONNECT, &flag, sizeof flag)) {
        ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "OnEvent() returned error!");
        AppLogicSendUserMessage(logic, kMessageQueueFull, 0);
    }
}

void OnLeaveAck(ZetAppParticipant **, void *data) {
    AppLogic *logic = Logic(data);
    ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "got leave completed callback");
    const uint32_t state = logic->state;
    // An acknowledgement outside the leaving states is logged and dropped, so it leaves no stray
    // token in the queue.
    if (state == APP_STATE_LEAVING || state == APP_STATE_LEAVING_RETRY) {
        Call(logic).leaveAcknowledged = 1;
        WakeQueue(&logic->leaveQueue, logic);
    }
}

void JoinSvcs(AppLogic *logic, const AppJoinSvcsRecord *record) {
    ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "Entered");
    const uint32_t state = logic->state;
    if (state != APP_STATE_IDLE) {
        ZET_LOG_WARNING(gAppCallFlowThreadsCategory.Get(), "Unexpected state of %s!", AppStateGetName(state));
        const bool unexpected = state == APP_STATE_CALLING || state == APP_STATE_ACCEPTED;
        AppLogicSendUserMessage(logic, unexpected ? kMessageUnexpected : kAppCallFlowThreadsMessageInCall, 0);
        return;
    }
    AppCallFlowState &call = Call(logic);
    // Must come before the join thread starts: the join call-backs ignore results in other states,
    // and the thread would then wait for an answer that had been thrown away.
    AppCallFlowThreadsSetState(logic, APP_STATE_JOINING);
    call.directJoin = 1;
    logic->signIn.current.guestLogin = 0;
    if (logic->configuration != nullptr)
        AppConfigurationSetEmcpSecured(logic->configuration, record->secured);
    // Outside texts: bounded before use.
    char host[257], port[6], conference[257];
    // The precision comes from strnlen, so a field that fills its whole array without a terminator
    // is not read past its end. The six-byte port, for example, yields at most five characters.
    snprintf(host, sizeof host, "%.*s", (int)strnlen(record->routerHost, sizeof record->routerHost - 1),
             record->routerHost);
    snprintf(port, sizeof port, "%.*s", (int)strnlen(record->routerPort, sizeof record->routerPort - 1),
             record->routerPort);
    snprintf(conference, sizeof conference, "%.*s", (int)strnlen(record->conference, sizeof record->conference - 1),
             record->conference);
    char address[128];
    const int length = snprintf(address, sizeof address, "scip:%s:%s;transport=%s", host, port,
                                record->secured != 0 ? "TLS" : "TCP");
    {
        // Requests read the router's address under the lock.
        ZetMutexGuard guard(&logic->lock);
        memcpy(logic->routerAddress, address, sizeof address);
    }
    // snprintf returns the length it wanted, so 128 or more means the address was cut. With a
    // four-digit port and TLS the fixed parts take 24 characters, which leaves 103 for the host.
    // The conference may have up to 189 characters; a longer one is rejected, because a shortened
    // name would address a different conference.
    bool ok = length > 0 && length < 128 && strlen(conference) < sizeof call.conferenceId;
    if (!ok) {
        ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "ZetStringConstructFormatted() returned error!");
    } else {
        snprintf(call.conferenceId, sizeof call.conferenceId, "%s", conference);
        ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "Request to join conference %s on SVCS with address %s",
                     call.conferenceId, logic->routerAddress);
        call.forceProxy = call.retrying = 0;
        if (call.threadFlags[APP_CALL_THREAD_JOIN] != 0) {
            ZET_LOG_WARNING(gAppCallFlowThreadsCategory.Get(), "join thread already started!");
        } else if (!AppCallFlowStartThread(logic, APP_CALL_THREAD_JOIN)) {
            ZET_LOG_ERROR(gAppCallFlowThreadsCategory.Get(), "StartJoin() returned error!");
            ok = false;
        }
    }
    // Undoes the joining state set above: the user is told, and the call is cleared back to idle.
    if (!ok) {
        AppLogicSendUserMessage(logic, kMessageJoinFailed, 0);
        ClearConferenceStatus(logic);
    }
}

void ForceTerminatecall(AppLogic *logic) {
    AppCallFlowState &call = Call(logic);
    const uint32_t state = logic->state;
    const char *name = AppStateGetName(state);
    // Set before anything is stopped, so that workers ending from here on post no events and the
    // leave thread does not begin to wait.
    call.terminating = 1;
    if (state == APP_STATE_CALLING) {
        ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "in state %s, will terminate call", name);
    } else if (state == APP_STATE_JOINING) {
        ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "in state %s, will terminate join", name);
    } else if (state == APP_STATE_JOINED) {
        ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "in state %s, will terminate call", name);
        // The leave is sent from this thread and its acknowledgement is not awaited, so engine
        // stop is not held up by a silent router.
        StopMedia(logic);
        call.leaveAcknowledged = call.leaveTimedOut = 0;
        ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "Force terminating conference");
        if (ZetAppParticipantHandle *participant = Participant(logic))
            ZetAppParticipantLeave(participant);
        ZET_LOG_INFO(gAppCallFlowThreadsCategory.Get(), "returned from ZetAppParticipantLeave()");
    } else {
        ZET_LOG_WARNING(gAppCallFlowThreadsCategory.Get(), "in state %s, will terminate call", name);
    }
    // Cleared before the joins below. The calling and answering threads have no queue to be woken
    // through, so without this the joins would last until their ringing time ran out; as it is,
    // they end within one step.
    call.threadFlags[APP_CALL_THREAD_CALLING] = 0;
    call.threadFlags[APP_CALL_THREAD_JOIN] = 0;
    call.threadFlags[APP_CALL_THREAD_ANSWER] = 0;
    AppLogicStopStatistics(logic);
    WakeAndRelease(logic, APP_CALL_THREAD_CALLING, nullptr);
    // The join and leave threads may be blocked on their queues and have to be woken; the others
    // are simply joined. The framework start looks at no flag, so its join lasts until the objects
    // are built.
    WakeAndRelease(logic, APP_CALL_THREAD_JOIN, &logic->joinQueue);
    WakeAndRelease(logic, APP_CALL_THREAD_LEAVE, &logic->leaveQueue);
    WakeAndRelease(logic, APP_CALL_THREAD_CLEANUP, nullptr);
    WakeAndRelease(logic, APP_CALL_THREAD_ANSWER, nullptr);
    WakeAndRelease(logic, APP_CALL_THREAD_START_FW, nullptr);
    // Comes after all the joins, so no worker is still reading the call while it is emptied.
    ClearConferenceStatus(logic);
    // Reset last, so that workers started later post their end events again.
    call.terminating = 0;
}
