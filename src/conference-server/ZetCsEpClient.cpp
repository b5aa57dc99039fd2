// The endpoint client: registration state, heartbeat with back-off, status
// reports and the manager's commands on top of the EMCP client. Lock order:
// the endpoint client's lock, then the EMCP client's. The lock is let go
// around owner command callbacks and around disconnects from the manager,
// which wait for network callbacks that take it.
#include "conference-server/ZetCsEpClient.h"

#include <atomic>

#include "Os/ZetInit.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "Os/ZetRandom.h"
#include "Os/ZetThread.h"
#include "Os/ZetUtils.h"
#include "transport/ZetCsUtils.h"

namespace {

using Client = ZetCsEpClient;
using CsEpClientText = ZetCsEpClientText;

constexpr ZetTime kSecond = 1000000000LL;
// The heartbeat timer re-arms itself with this after a firing, so the time limits below are
// noticed at a firing and not at the exact moment they pass.
constexpr ZetTime kHeartbeatInterval = 10 * kSecond;
// How long a join may go on before the timer reports the pending reason to the owner. Joining
// itself goes on after that.
constexpr ZetTime kJoinPatience = 30 * kSecond;
constexpr ZetTime kAuthorizationPatience = 30 * kSecond;
// The result code sent to the manager for a refused command. An accepted one is answered with 0.
constexpr uint32_t kRefused = ZetCsEmcpParserResultCodeType_unknown;

ZetLogCategory gCsEpClientCategory;
int32_t gCsEpClientModuleCounter;
// Read once by ZetCsEpClientConstruct. While it is null, a new client builds its own timer thread.
std::atomic<ZetTimerManager *> gTestTimerManager{nullptr};

// Has the shape of an initialize entry so that it can stand in the table below. It reports success
// whatever the registration returned.
ZetBool CsEpClientRegisterCategory() {
    gCsEpClientCategory = ZetLogRegisterCategory("ZetCsEpClient", "Endpoint Client");
    return ZET_TRUE;
}
// Fills the uninitialize slot of the category row, which has nothing to undo.
void NoUninitialize() {}

constexpr ZetInitTableEntry kCsEpClientModules[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetCsUtilsInitialize, ZetCsUtilsUninitialize}, // the default system version
    {ZetCsUtilsOpenSslInitialize, ZetCsUtilsOpenSslUninitialize},
    {ZetCsEmcpInitialize, ZetCsEmcpUninitialize},
    {CsEpClientRegisterCategory, NoUninitialize},
};

#define EP_LOG(level, ...) ZET_LOG((level), gCsEpClientCategory, __VA_ARGS__)

// Reads the id from the EMCP client inside c, so it may be used only while that member is
// constructed. The construct failure path and the order in ZetCsEpClientDestruct respect this.
const char *Id(const Client *c) { return ZetStringCStr(&c->emcp.epId); }
// Optional strings go to %s in the log lines, so a null one is replaced by a printable word.
const char *Str(const ZetString *s) { return s != nullptr ? ZetStringCStr(s) : "NULL"; }
const char *YesNo(bool b) { return b ? "Yes" : "No"; }
// Turns the text and its present mark into the nullable pointer the send calls take. The pointer
// leads into the client, so it is good only while the lock keeps the text from being set again.
const ZetString *TextOf(const CsEpClientText *t) { return t->present ? &t->text : nullptr; }

Client *Of(void *owner) { return static_cast<Client *>(owner); }

// The status value is the index into the table, so the names must stand in the order of the
// enumeration. With 16 names, 0 to 15 are found and 16 or more gives the Undefined text.
const char *StatusText(uint32_t status) {
    static const char *const names[] = {
        "ZETCSEPCLIENT_Status_OK",           "ZETCSEPCLIENT_Status_ContactLost",
        "ZETCSEPCLIENT_Status_NmSysErr",     "ZETCSEPCLIENT_Status_NoComms",
        "ZETCSEPCLIENT_Status_LongAuthWait", "ZETCSEPCLIENT_Status_BadConnect",
        "ZETCSEPCLIENT_Status_BadVersion",   "ZETCSEPCLIENT_Status_BadSessionId",
        "ZETCSEPCLIENT_Status_ExitAcked",    "ZETCSEPCLIENT_Status_ExitFailed",
        "ZETCSEPCLIENT_Status_BadComms",     "ZETCSEPCLIENT_Status_RebootRequested",
        "ZETCSEPCLIENT_Status_ShutdownRequested", "ZETCSEPCLIENT_Status_RestartRequested",
        "ZETCSEPCLIENT_Status_ClearRequested",    "ZETCSEPCLIENT_Status_InternalError"};
    return status < sizeof names / sizeof names[0] ? names[status] : "ZETCSEPCLIENT_Status_Undefined";
}

// The string is constructed even for an absent source, so CsEpClientTextSet can assign to it later
// and the destructor can treat present and absent texts alike. False means the string was not
// constructed and must not be destructed.
bool TextConstruct(CsEpClientText *t, const ZetString *source) {
    t->present = source != nullptr ? ZET_TRUE : ZET_FALSE;
    return (source != nullptr ? ZetStringConstructCopy(&t->text, source)
                              : ZetStringConstructDefault(&t->text, ZetAllocatorGetDefault())) != nullptr;
}

// An absent source clears the text.
bool CsEpClientTextSet(CsEpClientText *t, const ZetString *source) {
    if (source == nullptr) {
        ZetStringClear(&t->text);
        t->present = ZET_FALSE;
        return true;
    }
    // A failed copy marks the text absent, so what is left in the string is not taken for a value.
    t->present = ZetStringAssign(&t->text, source) != nullptr ? ZET_TRUE : ZET_FALSE;
    return t->present;
}

// The time comes from the manager that also runs the heartbeat timer, so a test manager controls
// both the firings and the limits measured against them.
ZetTime Now(const Client *c) { return ZetTimerManagerGetTime(c->timerManager); }

// For callers that hold the lock. JoinedOrUpdating below is the form that takes it.
bool InJoinedOrUpdating(const Client *c) {
    return c->state == ZETCSEPCLIENT_State_Joined || c->state == ZETCSEPCLIENT_State_Updating;
}

// Under the lock.
void Report(Client *c, ZetCsEpClientStatus status) {
    // The owner hears of changes of status, not of state: a move to another state under the same
    // status is silent.
    if (status == c->status)
        return;
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s status changed to %s.", Id(c), StatusText(status));
    c->status = status;
    // Runs with the lock held, unlike the command callbacks, so a slow owner here holds up other
    // threads that need the client. The status is stored first, so the client already agrees with
    // what the owner is told.
    c->callbacks.statusChanged(c, c->owner, status, c->state);
}

// Stops the joining and heartbeats: the timer goes on firing but finds no state it sends in. The
// state is set before the report so that the owner is passed Halted. ZetCsEpClientStart does not
// leave this state, while an address change does, through Restart.
void Halt(Client *c, ZetCsEpClientStatus status) {
    c->state = ZETCSEPCLIENT_State_Halted;
    Report(c, status);
}

// Asked anew at each use, so a change of the compatibility mode takes effect at the next join
// step.
bool Mode204() { return ZetCsEmcpGetCompatibilityMode() == ZET_CS_EMCP_MODE_VERSION_105; }

// The first step of registering: a Join in mode 204, else a ConnCheck.
bool SendJoinStep(Client *c) {
    // This Join carries no addresses, no location tag and a heartbeat time-out of 0. The fuller
    // Join is sent by OnConnCheckAck once the manager has answered the ConnCheck.
    if (Mode204())
        return ZetCsEmcpClientSendJoin(&c->emcp, c, nullptr, TextOf(&c->sessionId), TextOf(&c->endpointName),
                                       nullptr, nullptr, 0);
    return ZetCsEmcpClientSendConnCheck(&c->emcp, c);
}

// Under the lock.
void JoinStart(Client *c) {
    c->state = ZETCSEPCLIENT_State_Joining;
    // HeartbeatFired measures the join patience from here. Resends do not move it, so the patience
    // covers the whole series of attempts.
    c->joinStart = Now(c);
    // The reason the timer will report if the join drags on. A rejection in OnJoinAck may replace
    // it with a more exact one.
    c->pendingStatus = ZETCSEPCLIENT_Status_NoComms;
    Report(c, ZETCSEPCLIENT_Status_OK);
    // The mark is set again only when a send succeeds. After a failed send it stays clear, which
    // lets HeartbeatFired try again.
    c->joinOutstanding = ZET_FALSE;
    if (SendJoinStep(c))
        c->joinOutstanding = ZET_TRUE;
    else
        EP_LOG(ZET_LOG_LEVEL_INFO, Mode204() ? "EpClient %s: Join send failed." : "EpClient %s: ConnCheck send failed.",
               Id(c));
}

// Under the lock, from the address changes.
bool Restart(Client *c, ZetMutexGuard &locked) {
    // A client that is not running needs no disconnect. The new address is already stored, and an
    // idle client acts on it when started.
    if (c->state == ZETCSEPCLIENT_State_Idle || c->state == ZETCSEPCLIENT_State_Stopped)
        return true;
    // Marks the time without the lock. Acknowledgements that arrive during the disconnect find
    // neither Joining nor Joined and are dropped, and a timer firing sends nothing.
    c->state = ZETCSEPCLIENT_State_Restarting;
    {
        // The inner block ends the unlocked stretch, so the lock is held again before the state is
        // looked at.
        ZetMutexUnlockedScope unlocked(locked);
        ZetCsEmcpClientDisconnectNm(&c->emcp);
    }
    // While the lock was free, a stop or another address change may have moved the state on. Going
    // on would overwrite it, for example starting a join on a client just stopped.
    if (c->state != ZETCSEPCLIENT_State_Restarting)
        return true;
    // The count belongs to failures at the old address, so the new one starts with the quick
    // attempts.
    c->backoffCount = 0;
    // The disconnect dropped the Heartbeat's time-out: left set, the mark
    // would hold every later heartbeat back.
    c->heartbeatOutstanding = ZET_FALSE;
    if (c->connectOut) {
        EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s Sending Join to NorvuManager.", Id(c));
        JoinStart(c);
    } else {
        EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s waiting for NorvuManager to connect.", Id(c));
        // With no address to call, the next step belongs to OnConnect, which accepts a matching
        // connection in this state only.
        c->state = ZETCSEPCLIENT_State_WaitConnect;
        Report(c, ZETCSEPCLIENT_Status_OK);
    }
    return true;
}

// Heartbeat timer, on the timer loop.
void HeartbeatFired(ZetTimer *, void *data) {
    Client *c = Of(data);
    EP_LOG(ZET_LOG_LEVEL_DEBUG, "EpClient %s heartbeat timer executing.", Id(c));
    ZetMutexGuard locked(&c->lock);
    // ZetCsEpClientStop sets this state before it stops the timer. Returning without the re-arm at
    // the end lets the chain of firings finish.
    if (c->state == ZETCSEPCLIENT_State_Stopped) {
        locked.Release();
        EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s heartbeat timer not rescheduled.", Id(c));
        return;
    }
    const ZetTime now = Now(c);
    if (c->state == ZETCSEPCLIENT_State_Joining) {
        // The check is made per firing, so the report comes with the first firing at or past 30 s.
        // It stands before the attempt request because that call reads the status: once this
        // reports a lost contact, resends begin to back off.
        if (now - c->joinStart >= kJoinPatience)
            Report(c, c->pendingStatus);
        // The mark is tested first on purpose. The attempt request advances the back-off count, so
        // it must not be called while an answer is still awaited.
        if (!c->joinOutstanding && ZetCsEpClientHeartbeatAttemptRequest(c)) {
            EP_LOG(ZET_LOG_LEVEL_INFO,
                   Mode204() ? "EpClient %s resending join to NorvuManager."
                             : "EpClient %s resending ConnCheck to NorvuManager.",
                   Id(c));
            if (SendJoinStep(c))
                c->joinOutstanding = ZET_TRUE;
            else
                EP_LOG(ZET_LOG_LEVEL_INFO,
                       Mode204() ? "EpClient %s join resend failed." : "EpClient %s ConnCheck resend failed.", Id(c));
        }
    }
    if (InJoinedOrUpdating(c)) {
        // Counts from the last acknowledgement received, not the last heartbeat sent. The state
        // stays as it is, so heartbeats go on, now thinned out by the back-off that this status
        // turns on.
        if (now - c->lastHeartbeatAck >= c->heartbeatTimeout)
            Report(c, ZETCSEPCLIENT_Status_NoComms);
        // At most one heartbeat is on its way. OnHeartbeatAck clears the mark both for an answer
        // and for a time-out.
        if (!c->heartbeatOutstanding && ZetCsEpClientHeartbeatAttemptRequest(c)) {
            EP_LOG(ZET_LOG_LEVEL_DEBUG, "EpClient %s sending heartbeat.", Id(c));
            if (ZetCsEmcpClientSendHeartbeat(&c->emcp, c))
                c->heartbeatOutstanding = ZET_TRUE;
            else
                EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s heartbeat send failed.", Id(c));
        }
    }
    // The timer is re-armed under the lock. A stop therefore either set Stopped before this firing
    // looked, and there is no re-arm, or comes after it and cancels the new run.
    ZetTimerStart(&c->heartbeatTimer, kHeartbeatInterval);
}

// ---- Acknowledgements, from the EMCP client

void OnConnCheckAck(ZetCsEmcpClient *, void *owner, void *, ZetBool received, const ZetString *managerId,
                    const ZetString *localAddress) {
    Client *c = Of(owner);
    ZetMutexGuard locked(&c->lock);
    // The join mark stays set here: the ConnCheck and the Join that follows it count as one
    // attempt, so the timer cannot send a second ConnCheck in between.
    if (c->state == ZETCSEPCLIENT_State_Joining && received) {
        EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s: ConnCheckAck received from %s (localAddress:%s).", Id(c),
               Str(managerId), Str(localAddress));
        // The local address is the one learned with this acknowledgement. The heartbeat time-out
        // sent is the number given at construction, not the adjusted one the client uses itself.
        if (!ZetCsEmcpClientSendJoin(&c->emcp, c, localAddress, TextOf(&c->sessionId), TextOf(&c->endpointName),
                                     TextOf(&c->locationTag), TextOf(&c->externalAddress),
                                     c->configuredHeartbeatTimeout)) {
            EP_LOG(ZET_LOG_LEVEL_ERROR, "EpClient %s: Could not send Join in ConnCheckAck.", Id(c));
            // Left set, the mark would stop the timer from trying again.
            c->joinOutstanding = ZET_FALSE;
        }
    } else if (c->state == ZETCSEPCLIENT_State_Joining) {
        // No answer came. The client stays in Joining and the timer makes the next attempt.
        c->pendingStatus = ZETCSEPCLIENT_Status_NoComms;
        c->joinOutstanding = ZET_FALSE;
        EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s: ConnCheckAck timeout.", Id(c));
    } else {
        c->joinOutstanding = ZET_FALSE;
        EP_LOG(ZET_LOG_LEVEL_ERROR, "EpClient %s: unexpected ConnCheckAck.", Id(c));
    }
}

// Needs the lock held. Both clocks start at the join: the heartbeat time-out must not count from
// an older acknowledgement, and the authorization wait matters only when the manager accepted the
// endpoint without authorizing it.
void EnterJoined(Client *c, bool authorized) {
    c->state = ZETCSEPCLIENT_State_Joined;
    c->authorized = authorized ? ZET_TRUE : ZET_FALSE;
    c->authorizationWaitStart = c->lastHeartbeatAck = Now(c);
    Report(c, ZETCSEPCLIENT_Status_OK);
}

void OnJoinAck(ZetCsEmcpClient *, void *owner, void *, ZetBool received, uint32_t rejectCode,
               const ZetString *sysVersion, const ZetString *sessionId, const ZetString *participantId) {
    Client *c = Of(owner);
    // The strings are logged only for a received answer. After a time-out the line shows NONE in
    // their place.
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s JoinAck %s (rejectCode=%d, sysVersion=%s, sessionId=%s, participantId=%s)",
           Id(c), received ? "received" : "timeout", int(rejectCode), received ? Str(sysVersion) : "NONE",
           received ? Str(sessionId) : "NONE", received ? Str(participantId) : "NONE");
    ZetMutexGuard locked(&c->lock);
    // Cleared before the state is tested, so a late answer also ends the attempt and cannot leave
    // the mark set.
    c->joinOutstanding = ZET_FALSE;
    if (c->state != ZETCSEPCLIENT_State_Joining) {
        EP_LOG(ZET_LOG_LEVEL_ERROR, "EpClient %s unexpected JoinAck.", Id(c));
        return;
    }
    // The client remains in Joining. NoComms also replaces the reason of an earlier rejection,
    // because the latest attempt got no answer at all.
    if (!received) {
        c->pendingStatus = ZETCSEPCLIENT_Status_NoComms;
        return;
    }
    // Kept for rejections too, since it is stored before the reject code is looked at.
    CsEpClientTextSet(&c->serverSysVersion, sysVersion);
    switch (rejectCode) {
    case ZetCsEmcpParserRejectCodeType_OK:
    case ZetCsEmcpParserRejectCodeType_WaitAuthorization: {
        const bool authorized = rejectCode == ZetCsEmcpParserRejectCodeType_OK;
        // Later Joins carry this id, so a rejoin asks for the same session. An answer without an
        // id clears the stored one.
        CsEpClientTextSet(&c->sessionId, sessionId);
        CsEpClientTextSet(&c->participantId, participantId);
        EP_LOG(ZET_LOG_LEVEL_INFO,
               authorized ? "EpClient %s joined to session %s, waiting for StartUpdates command."
                          : "EpClient %s joined to session %s but not yet authorized, waiting for StartUpdates "
                            "command.",
               Id(c), Str(TextOf(&c->sessionId)));
        EnterJoined(c, authorized);
        break;
    }
    // This rejection and the system error below are treated as passing. The state stays Joining,
    // the timer resends, and the reason reaches the owner only when the join patience has run out.
    case ZetCsEmcpParserRejectCodeType_ContactLost:
        EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s join rejected due to contact lost condition, retrying.", Id(c));
        c->pendingStatus = ZETCSEPCLIENT_Status_ContactLost;
        break;
    case ZetCsEmcpParserRejectCodeType_SystemError:
        EP_LOG(ZET_LOG_LEVEL_ERROR, "EpClient %s join rejected due to NorvuManager error.", Id(c));
        c->pendingStatus = ZETCSEPCLIENT_Status_NmSysErr;
        break;
    // From here down the rejections are final. The client halts and tells the owner at once
    // instead of waiting for the timer.
    case ZetCsEmcpParserRejectCodeType_BadSessionId:
        EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s join rejected due to bad session ID, app must clear and restart.",
               Id(c));
        Halt(c, ZETCSEPCLIENT_Status_BadSessionId);
        break;
    case ZetCsEmcpParserRejectCodeType_BadVersion:
        EP_LOG(ZET_LOG_LEVEL_ERROR, "EpClient %s join rejected due to bad version.", Id(c));
        Halt(c, ZETCSEPCLIENT_Status_BadVersion);
        break;
    default:
        EP_LOG(ZET_LOG_LEVEL_ERROR, "EpClient %s join rejected due to unknown error.", Id(c));
        Halt(c, ZETCSEPCLIENT_Status_BadComms);
        break;
    }
}

void OnHeartbeatAck(ZetCsEmcpClient *, void *owner, void *, ZetBool received, uint32_t status) {
    Client *c = Of(owner);
    ZetMutexGuard locked(&c->lock);
    // Cleared for time-outs and unexpected answers as well, otherwise the timer would send no
    // further heartbeat.
    c->heartbeatOutstanding = ZET_FALSE;
    // A time-out leaves lastHeartbeatAck alone, so the silence goes on counting until
    // HeartbeatFired reports it.
    if (!received || !InJoinedOrUpdating(c)) {
        EP_LOG(ZET_LOG_LEVEL_ERROR, "EpClient %s %s HeartbeatAck, ignoring", Id(c),
               received ? "unexpected" : "timeout");
        return;
    }
    const ZetTime now = Now(c);
    // An answer proves contact whatever its status says, so the clock is moved before the status
    // is examined.
    c->lastHeartbeatAck = now;
    switch (status) {
    // Goes back to the first join step with the session id still stored, so the new Join names the
    // old session.
    case ZetCsEmcpParserHeartbeatStatusType_Rejoin:
        EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s HeartbeatAck received, rejoin requested.", Id(c));
        JoinStart(c);
        break;
    case ZetCsEmcpParserHeartbeatStatusType_NotAuthorized:
        EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s HeartbeatAck received, still not authorized.", Id(c));
        // This status fits only a client that joined without authorization and is still waiting.
        // After authorization, or once updates have started, it contradicts what the manager said
        // before, and the client halts.
        if (c->state != ZETCSEPCLIENT_State_Joined || c->authorized) {
            EP_LOG(ZET_LOG_LEVEL_ERROR, "EpClient %s HeartbeatAck idicates not authorized after we were authorized.",
                   Id(c));
            Halt(c, ZETCSEPCLIENT_Status_BadComms);
        } else if (now - c->authorizationWaitStart >= kAuthorizationPatience) {
            Report(c, ZETCSEPCLIENT_Status_LongAuthWait);
        }
        break;
    case ZetCsEmcpParserHeartbeatStatusType_OK:
        EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s HeartbeatAck received.", Id(c));
        // The first OK after an unauthorized join is the authorization. Reporting OK also takes
        // back a LongAuthWait the owner may have been told.
        if (c->state == ZETCSEPCLIENT_State_Joined && !c->authorized) {
            c->authorized = ZET_TRUE;
            Report(c, ZETCSEPCLIENT_Status_OK);
        }
        break;
    default:
        EP_LOG(ZET_LOG_LEVEL_ERROR, "EpClient %s HeartbeatAck received, unknown status.", Id(c));
        Halt(c, ZETCSEPCLIENT_Status_BadComms);
        break;
    }
}

void OnExitAck(ZetCsEmcpClient *, void *owner, void *, ZetBool received) {
    Client *c = Of(owner);
    ZetMutexGuard locked(&c->lock);
    // Only an exit the client itself began is completed here. An answer after a stop or an address
    // change must not halt the client.
    if (c->state != ZETCSEPCLIENT_State_Exiting) {
        EP_LOG(ZET_LOG_LEVEL_ERROR, "EpClient %s unexpected ExitAck, ignoring", Id(c));
        return;
    }
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s ExitAck %s, going to idle.", Id(c), received ? "received" : "timeout");
    // Answer and time-out both end in Halted. The status alone tells the owner whether the manager
    // confirmed.
    Halt(c, received ? ZETCSEPCLIENT_Status_ExitAcked : ZETCSEPCLIENT_Status_ExitFailed);
}

// Runs without the lock, so the owner may call the client from here. The request is the pointer
// given to ZetCsEpClientSendEndpointChanged. The result code is not passed on.
void CsEpClientOnEndpointChangedAck(ZetCsEmcpClient *, void *owner, void *request, ZetBool received, uint32_t) {
    Client *c = Of(owner);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s EndpointChangedAck %s.", Id(c), received ? "received" : "timeout");
    c->callbacks.endpointChangedAck(c, c->owner, request, received);
}

void CsEpClientOnAppEventAck(ZetCsEmcpClient *, void *owner, void *request, ZetBool received, uint32_t resultCode) {
    Client *c = Of(owner);
    // Accepted needs both an answer and result code 0. The owner gets received as well, so a
    // rejection (received, not accepted) differs from a time-out (neither).
    const bool accepted = received && resultCode == 0;
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s AppEventAck %s.", Id(c),
           !received ? "timeout" : (accepted ? "received" : "rejected"));
    c->callbacks.appEventAck(c, c->owner, request, received, accepted ? ZET_TRUE : ZET_FALSE);
}

// ---- Commands, from the EMCP client

// A one-step command: accepted and passed on in `served` (StartUpdates also
// moves Joined to Updating), else refused; StartUpdates in Updating is
// accepted and ignored.
template <typename Send, typename Call>
void OneStep(Client *c, const char *name, ZetCsEpClientState served, Send send, Call call) {
    // StartUpdates is the one command here served in Joined, so the state passed in also tells
    // which command this is.
    const bool startUpdates = served == ZETCSEPCLIENT_State_Joined;
    ZetMutexGuard locked(&c->lock);
    if (c->state == served) {
        // The manager is answered before the owner is told. If the answer cannot be sent, the
        // state stays and the owner does not hear of the command.
        if (!send(0)) {
            EP_LOG(startUpdates ? ZET_LOG_LEVEL_ERROR : ZET_LOG_LEVEL_WARNING, "EpClient %s %s response send failed.",
                   Id(c), name);
            return;
        }
        // The state moves before the lock is let go, so an owner that sends an EndpointChanged
        // from its startUpdates callback already finds Updating.
        if (startUpdates)
            c->state = ZETCSEPCLIENT_State_Updating;
        // The owner is called unlocked because it may call back into functions that take this
        // lock.
        locked.Release();
        call();
        return;
    }
    // A repeated StartUpdates is answered with 0 like the first, but the owner is not called a
    // second time.
    const bool ignoring = startUpdates && c->state == ZETCSEPCLIENT_State_Updating;
    EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s received unexpected %s command, %s.", Id(c), name,
           ignoring ? "ignoring" : "rejected");
    send(ignoring ? 0 : kRefused);
}

void CsEpClientOnStartUpdates(ZetCsEmcpClient *e, void *owner, const ZetCsEmcpCommandContext *command) {
    Client *c = Of(owner);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s StartUpdates received.", Id(c));
    // The two lambdas supply what differs between commands: the response to send and the owner
    // callback. They may capture by reference because OneStep runs them before it returns.
    OneStep(
        c, "StartUpdates", ZETCSEPCLIENT_State_Joined,
        [&](uint32_t r) { return ZetCsEmcpClientSendStartUpdatesResponse(e, command, r); },
        [&] { c->callbacks.startUpdates(c, c->owner); });
}

void CsEpClientOnLeaveConf(ZetCsEmcpClient *e, void *owner, const ZetCsEmcpCommandContext *command) {
    Client *c = Of(owner);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s LeaveConf received.", Id(c));
    OneStep(
        c, "LeaveConf", ZETCSEPCLIENT_State_Updating,
        [&](uint32_t r) { return ZetCsEmcpClientSendLeaveConfResponse(e, command, r); },
        [&] { c->callbacks.leaveConf(c, c->owner); });
}

void CsEpClientOnStopRing(ZetCsEmcpClient *e, void *owner, const ZetCsEmcpCommandContext *command) {
    Client *c = Of(owner);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s StopRing received.", Id(c));
    OneStep(
        c, "StopRing", ZETCSEPCLIENT_State_Updating,
        [&](uint32_t r) { return ZetCsEmcpClientSendStopRingResponse(e, command, r); },
        [&] { c->callbacks.stopRing(c, c->owner); });
}

// The reason does not affect whether the command is accepted. It only travels through the capture
// to the owner.
void CsEpClientOnStopAlert(ZetCsEmcpClient *e, void *owner, const ZetCsEmcpCommandContext *command, uint32_t reason) {
    Client *c = Of(owner);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s StopAlert received.", Id(c));
    OneStep(
        c, "StopAlert", ZETCSEPCLIENT_State_Updating,
        [&](uint32_t r) { return ZetCsEmcpClientSendStopAlertResponse(e, command, r); },
        [&] { c->callbacks.stopAlert(c, c->owner, reason); });
}

// A two-step command in Updating: the owner answers; elsewhere refused.
template <typename Call>
void TwoStep(Client *c, ZetCsEmcpClient *e, const ZetCsEmcpCommandContext *command, const char *name, bool served,
             Call call, ZetBool (*refuse)(ZetCsEmcpClient *, const ZetCsEmcpCommandContext *, uint32_t)) {
    // The caller worked out served under the lock and let it go again, so the owner runs unlocked.
    // The state can change before the owner answers, which is why the response functions test it
    // once more.
    if (served) {
        call();
        return;
    }
    EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s received unexpected %s command, rejected.", Id(c), name);
    refuse(e, command, kRefused);
}

// The lock covers the look only, so the result is a snapshot that may be out of date when it is
// used.
bool StateIs(Client *c, ZetCsEpClientState state) {
    ZetMutexGuard locked(&c->lock);
    return c->state == state;
}

bool JoinedOrUpdating(Client *c) {
    ZetMutexGuard locked(&c->lock);
    return InJoinedOrUpdating(c);
}

void CsEpClientOnJoinConf(ZetCsEmcpClient *e, void *owner, const ZetCsEmcpCommandContext *command,
                const ZetString *conferenceId, const ZetString *displayName, ZetBool resume,
                const ZetString *routerId, const ZetString *routerAddress, const ZetString *routerInfo,
                const ZetDataBuffer *appInfo) {
    Client *c = Of(owner);
    EP_LOG(ZET_LOG_LEVEL_INFO,
           "EpClient %s JoinConf received (conferenceId:%s, displayName=%s, resume=%s, routerId=%s, routerAddr=%s, "
           "routerInfo=%s, appInfo=%s).",
           Id(c), Str(conferenceId), Str(displayName), resume ? "yes" : "No", Str(routerId), Str(routerAddress),
           Str(routerInfo), YesNo(appInfo != nullptr));
    // The state is tested while the arguments are built. An accepted command sends nothing here:
    // the manager's answer waits for the owner to call ZetCsEpClientJoinConfResponse with this
    // command.
    TwoStep(
        c, e, command, "JoinConf", StateIs(c, ZETCSEPCLIENT_State_Updating),
        [&] {
            c->callbacks.joinConf(c, c->owner, command, conferenceId, displayName, resume, routerId, routerAddress,
                                  routerInfo, appInfo);
        },
        ZetCsEmcpClientSendJoinConfResponse);
}

void CsEpClientOnStartRing(ZetCsEmcpClient *e, void *owner, const ZetCsEmcpCommandContext *command,
                           const ZetString *source, uint32_t duration, const ZetDataBuffer *ringInfo) {
    Client *c = Of(owner);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s StartRing received (source:%s, duration=%u, ringInfo=%s).", Id(c),
           Str(source), duration, YesNo(ringInfo != nullptr));
    TwoStep(
        c, e, command, "StartRing", StateIs(c, ZETCSEPCLIENT_State_Updating),
        [&] { c->callbacks.startRing(c, c->owner, command, source, duration, ringInfo); },
        ZetCsEmcpClientSendStartRingResponse);
}

void CsEpClientOnStartAlert(ZetCsEmcpClient *e, void *owner, const ZetCsEmcpCommandContext *command,
                            const ZetString *target, const ZetDataBuffer *alertInfo) {
    Client *c = Of(owner);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s StartAlert received (target:%s, alertInfo=%s).", Id(c), Str(target),
           YesNo(alertInfo != nullptr));
    TwoStep(
        c, e, command, "StartAlert", StateIs(c, ZETCSEPCLIENT_State_Updating),
        [&] { c->callbacks.startAlert(c, c->owner, command, target, alertInfo); },
        ZetCsEmcpClientSendStartAlertResponse);
}

// Gives the AppMsg response, which has an extra parameter for result data, the three-parameter
// form TwoStep expects. A refusal made here carries no data.
ZetBool RefuseAppMsg(ZetCsEmcpClient *e, const ZetCsEmcpCommandContext *command, uint32_t resultCode) {
    return ZetCsEmcpClientSendAppMsgResponse(e, command, resultCode, nullptr);
}

void CsEpClientOnAppMsg(ZetCsEmcpClient *e, void *owner, const ZetCsEmcpCommandContext *command,
                        const ZetDataBuffer *message) {
    Client *c = Of(owner);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s AppMsg received.", Id(c));
    // Application messages are served from Joined on, while the conference, ring and alert
    // commands wait for Updating.
    TwoStep(
        c, e, command, "AppMsg", JoinedOrUpdating(c), [&] { c->callbacks.appMsg(c, c->owner, command, message); },
        RefuseAppMsg);
}

void CsEpClientOnEndpointStatus(ZetCsEmcpClient *e, void *owner, const ZetCsEmcpCommandContext *command) {
    Client *c = Of(owner);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s EndpointStatus received.", Id(c));
    ZetMutexGuard locked(&c->lock);
    // Here the command is dropped without any response, unlike the other commands, which are
    // refused with a result code.
    if (!InJoinedOrUpdating(c)) {
        EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s received unexpected EndpointStatus command, ignoring.", Id(c));
        return;
    }
    // The owner fills these in. They must be constructed before the callback gets them and
    // destructed on the ways out below.
    ZetString conferenceId, routerId;
    if (ZetStringConstructDefault(&conferenceId, ZetAllocatorGetDefault()) == nullptr) {
        EP_LOG(ZET_LOG_LEVEL_WARNING,
               "EpClient %s StringConstructDefault error creating EndpointStatus conference response, ignoring.",
               Id(c));
        return;
    }
    if (ZetStringConstructDefault(&routerId, ZetAllocatorGetDefault()) == nullptr) {
        EP_LOG(ZET_LOG_LEVEL_WARNING,
               "EpClient %s StringConstructDefault error creating EndpointStatus routerId response, ignoring.", Id(c));
        ZetStringDestruct(&conferenceId);
        return;
    }
    // These values go into the response if the owner leaves them untouched.
    ZetBool ringing = ZET_FALSE, alerting = ZET_FALSE;
    uint32_t lastRing = 0, lastAlert = 0;
    {
        // The owner is asked without the lock, and the end of the block takes it back for the test
        // and the send that follow.
        ZetMutexUnlockedScope unlocked(locked);
        c->callbacks.endpointStatus(c, c->owner, &conferenceId, &routerId, &ringing, &lastRing, &alerting,
                                    &lastAlert);
    }
    // A stop, exit or address change may have come in while the owner was answering. Its data is
    // then thrown away instead of being sent on a connection that is ending.
    if (!InJoinedOrUpdating(c)) {
        EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s stopped during EndpointStatus command, ignoring.", Id(c));
    } else if (!ZetCsEmcpClientSendEndpointStatusResponse(e, command, &conferenceId, &routerId, ringing, lastRing,
                                                          alerting, lastAlert)) {
        EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s EndpointStatus response send failed.", Id(c));
    }
    // Reached on the sent, failed and ignored ways alike, after the response has used the strings.
    ZetStringDestruct(&routerId);
    ZetStringDestruct(&conferenceId);
}

void OnReset(ZetCsEmcpClient *e, void *owner, const ZetCsEmcpCommandContext *command, uint32_t option) {
    Client *c = Of(owner);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s Reset received (resetOption:%d).", Id(c), int(option));
    ZetMutexGuard locked(&c->lock);
    if (!InJoinedOrUpdating(c)) {
        EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s received unexpected Reset command, rejected.", Id(c));
        ZetCsEmcpClientSendResetResponse(e, command, kRefused);
        return;
    }
    // The answer goes out before the client halts. A failed send is only logged, since the request
    // itself has arrived and is still carried out.
    if (!ZetCsEmcpClientSendResetResponse(e, command, 0))
        EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s Reset response send failed.", Id(c));
    ZetCsEpClientStatus status;
    // The client does not shut down or restart anything itself. It turns the option into a status,
    // and acting on that is left to the owner.
    switch (option) {
    case ZetCsEmcpParserResetReasonType_shutdown:
        status = ZETCSEPCLIENT_Status_ShutdownRequested;
        break;
    case ZetCsEmcpParserResetReasonType_restart:
        status = ZETCSEPCLIENT_Status_RestartRequested;
        break;
    case ZetCsEmcpParserResetReasonType_reboot:
        status = ZETCSEPCLIENT_Status_RebootRequested;
        break;
    case ZetCsEmcpParserResetReasonType_clear:
        status = ZETCSEPCLIENT_Status_ClearRequested;
        break;
    // The response above has already accepted the command, so an option outside the list shows up
    // as a BadComms halt and not as a refusal.
    default:
        EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s received unknown reset option, dropping communications.", Id(c));
        status = ZETCSEPCLIENT_Status_BadComms;
        break;
    }
    Halt(c, status);
}

void OnConnect(ZetCsEmcpClient *, void *owner, const ZetString *endpointId, const ZetString *managerId,
               const ZetString *localAddress, ZetBool match) {
    Client *c = Of(owner);
    ZetMutexGuard locked(&c->lock);
    // Taken once under the lock, and used both for the decision and for the wording of the log
    // line.
    const bool waiting = c->state == ZETCSEPCLIENT_State_WaitConnect;
    if (match && waiting) {
        EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s: Connect received from %s on %s, sending join.", Id(c),
               Str(managerId), Str(localAddress));
        JoinStart(c);
        return;
    }
    // The right manager at the wrong moment, for example while Restart is disconnecting. The new
    // connection is dropped and the state is left alone.
    if (match) {
        EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s: Connect received during disconnect, dropping.", Id(c));
        // The disconnect waits for network callbacks that need the lock. This scope ends before
        // the guard does, so the lock is taken back and then released in the normal way.
        ZetMutexUnlockedScope unlocked(locked);
        ZetCsEmcpClientDisconnectNm(&c->emcp);
        return;
    }
    EP_LOG(ZET_LOG_LEVEL_ERROR,
           waiting ? "EpClient %s: Connect received but NM expected a different endpoint (endpointId:%s, nmId:%s, "
                     "localAddress:%s)."
                   : "EpClient %s: Connect received, connection went bad (endpointId:%s, nmId:%s, localAddress:%s).",
           Id(c), Str(endpointId), Str(managerId), Str(localAddress));
    // From here on the connection was meant for another endpoint. The id it asked for is kept in
    // expectedEndpointId, and the client halts.
    ZetCsEpClientStatus status = ZETCSEPCLIENT_Status_BadConnect;
    // Without an id, or when it cannot be copied, expectedEndpointId does not hold the wanted
    // name, and InternalError tells the owner so.
    if (endpointId == nullptr || ZetStringAssign(&c->expectedEndpointId, endpointId) == nullptr) {
        EP_LOG(ZET_LOG_LEVEL_ERROR, "EpClient %s: StringAssign of expectedEndpoint failed in Connect received.", Id(c));
        status = ZETCSEPCLIENT_Status_InternalError;
    }
    Halt(c, status);
}

// Filled by position, so the order must be that of the structure's members. Several handlers, such
// as those for StartUpdates, LeaveConf and StopRing, have the same type, and the compiler would
// not notice if they were swapped.
const ZetCsEmcpClientCallbacks kEmcpCallbacks{CsEpClientOnStartUpdates,
                                              CsEpClientOnJoinConf,
                                              CsEpClientOnLeaveConf,
                                              CsEpClientOnStartRing,
                                              CsEpClientOnStopRing,
                                              CsEpClientOnStartAlert,
                                              CsEpClientOnStopAlert,
                                              CsEpClientOnEndpointStatus,
                                              CsEpClientOnAppMsg,
                                              OnReset,
                                              OnJoinAck,
                                              OnExitAck,
                                              OnHeartbeatAck,
                                              CsEpClientOnEndpointChangedAck,
                                              CsEpClientOnAppEventAck,
                                              OnConnCheckAck,
                                              OnConnect};

// The constructor refuses a set with a gap, which is why the callbacks are called elsewhere
// without a null test. A callback added to the structure has to be added to this list too.
bool CsEpClientCallbacksComplete(const ZetCsEpClientCallbacks *cb) {
    const void *const all[] = {
        reinterpret_cast<const void *>(cb->startUpdates),   reinterpret_cast<const void *>(cb->joinConf),
        reinterpret_cast<const void *>(cb->leaveConf),      reinterpret_cast<const void *>(cb->startRing),
        reinterpret_cast<const void *>(cb->stopRing),       reinterpret_cast<const void *>(cb->startAlert),
        reinterpret_cast<const void *>(cb->stopAlert),      reinterpret_cast<const void *>(cb->endpointStatus),
        reinterpret_cast<const void *>(cb->appMsg),         reinterpret_cast<const void *>(cb->endpointChangedAck),
        reinterpret_cast<const void *>(cb->appEventAck),    reinterpret_cast<const void *>(cb->statusChanged)};
    for (const void *p : all)
        if (p == nullptr)
            return false;
    return true;
}

// Two-step answers: refused when the owner declines or the state moved on.
ZetBool Answer(Client *c, const ZetCsEmcpCommandContext *command, ZetBool accept, const char *name, bool stillServed,
               ZetBool (*send)(ZetCsEmcpClient *, const ZetCsEmcpCommandContext *, uint32_t)) {
    // Both reasons are examined so that both are logged. Either one is enough to refuse.
    bool refuse = false;
    if (!accept) {
        EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s rejecting %s command because of application request.", Id(c), name);
        refuse = true;
    }
    if (!stillServed) {
        EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s rejecting %s command because client no longer running.", Id(c),
               name);
        refuse = true;
    }
    // A refusal is sent as well, so the manager gets an answer in both cases. The value returned
    // says whether the response went out, not whether the command was accepted.
    const ZetBool sent = send(&c->emcp, command, refuse ? kRefused : 0);
    if (!sent)
        EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s %sResponse send failed.", Id(c), name);
    return sent;
}

// The shared part of the two address changes. The change itself comes in as a callable, and what
// is either empty or "secure " with its blank, so that it fits straight into the log text.
ZetBool ChangeAddress(Client *c, const ZetString *nmId, const ZetString *nmAddress, const char *what,
                      const auto &change) {
    ZetMutexGuard locked(&c->lock);
    // If the EMCP client refuses the address, connectOut and the state stay as they were and the
    // running connection is not restarted.
    if (!change()) {
        EP_LOG(ZET_LOG_LEVEL_ERROR, "EpClient %s: NM %s %saddress change to %s failed in EMCP Client.", Id(c),
               Str(nmId), what, Str(nmAddress));
        return ZET_FALSE;
    }
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s: NM %s %saddress change to %s", Id(c), Str(nmId), what, Str(nmAddress));
    // A null or empty address means the manager is to connect to this endpoint. Restart and
    // ZetCsEpClientStart read this to choose between joining and waiting.
    c->connectOut = nmAddress != nullptr && ZetStringLength(nmAddress) != 0 ? ZET_TRUE : ZET_FALSE;
    return Restart(c, locked) ? ZET_TRUE : ZET_FALSE;
}

} // namespace

ZetBool ZetCsEpClientInitialize(void) {
    // Shares its table and counter with ZetCsEpClientUninitialize, so the two have to be called in
    // pairs.
    return ZetInitTableInitializeCounted(kCsEpClientModules, sizeof kCsEpClientModules / sizeof kCsEpClientModules[0],
                                         &gCsEpClientModuleCounter);
}

void ZetCsEpClientUninitialize(void) {
    ZetInitTableUninitializeCounted(kCsEpClientModules, sizeof kCsEpClientModules / sizeof kCsEpClientModules[0],
                                    &gCsEpClientModuleCounter);
}

// Must be called before a client is constructed, as existing clients keep the manager they have.
// The client does not own this one, so it has to outlive the clients using it. Null goes back to a
// timer thread per client.
void ZetCsEpClientSetTimerManagerForTest(ZetTimerManager *manager) { gTestTimerManager.store(manager); }

// Says whether this firing may send, and advances the back-off as it does so. It must be called
// under the lock, once per possible send.
ZetBool ZetCsEpClientHeartbeatAttemptRequest(ZetCsEpClient *c) {
    // Only these three statuses slow the client down. Under another one, OK for instance, the
    // attempt is allowed and the next loss of contact starts from the quick attempts again.
    if (c->status != ZETCSEPCLIENT_Status_ContactLost && c->status != ZETCSEPCLIENT_Status_NmSysErr &&
        c->status != ZETCSEPCLIENT_Status_NoComms) {
        c->backoffCount = 0;
        EP_LOG(ZET_LOG_LEVEL_DEBUG, "BackoffCount reset to 0 because of status %s.", StatusText(c->status));
        return ZET_TRUE;
    }
    // The first six calls, counts 0 to 5, are all allowed. At one call per 10 s firing that is
    // about a minute of attempts at full rate.
    uint32_t n = c->backoffCount++;
    if (n < 6)
        return ZET_TRUE;
    n -= 6;
    uint32_t b = 12;
    // Finds the window the count lies in. Windows are 12, 24, 48 calls and so on, starting at
    // counts 6, 18 and 42. Count 22 gives n = 16, less 12 leaves 4, in the window of 24. Doubling
    // ends at 12288, and that last window has no end.
    while (n >= b && b <= 11000) {
        n -= b;
        b *= 2;
    }
    // Inside a window every (b / 6)th call is allowed. With b = 24 that is every fourth: count 22
    // has n = 4 and sends, count 20 has n = 2 and does not. In the last window it is every 2048th,
    // roughly 5.7 hours at 10 s a call.
    if (n != 0)
        return n % (b / 6) == 0 ? ZET_TRUE : ZET_FALSE;
    uint32_t r = 0;
    if (!ZetRandomGetBytes(&r, sizeof r)) {
        EP_LOG(ZET_LOG_LEVEL_WARNING, "ZetRandomGetBytes failed, skipping random back-off.");
        // The failed call may have left something in r, so it is set back to mean no skip.
        r = 0;
    }
    // The first call of a window sends and then skips the count ahead by 0 to b / 6 - 1. The next
    // attempt so comes 1 to b / 6 calls later, and clients that lost the manager together do not
    // keep sending in step. With b = 48 that is 1 to 8 calls.
    c->backoffCount += r % (b / 6);
    return ZET_TRUE;
}

ZetCsEpClient *ZetCsEpClientConstruct(ZetCsEpClient *c, const ZetString *sysVersion, const ZetString *epId,
                                      const ZetString *endpointName, const ZetString *locationTag,
                                      const ZetString *externalAddress, uint32_t heartbeatTimeout,
                                      const ZetCsConnMgrProxyInfo *proxyInfo, int32_t precedence, ZetBool enableTls,
                                      const ZetCsEpClientCallbacks *callbacks, void *owner) {
    // Tested before the memory is touched, so a refused call leaves it as it was. The endpoint id
    // is the one string that must be given and not be empty.
    if (c == nullptr || epId == nullptr || ZetStringLength(epId) == 0 || callbacks == nullptr ||
        !CsEpClientCallbacksComplete(callbacks))
        return nullptr;
    // Puts flags, counts and pointers into their starting values in the caller's memory. The
    // failure path relies on ownsTimerLoop being false until the loop exists.
    new (c) ZetCsEpClient{};
    c->owner = owner;
    c->callbacks = *callbacks;
    ZetMutexConstruct(&c->lock);
    // Built in order; on a failure everything before it is undone.
    int built = 0;
    // Holds the message for the log and at the same time stops the building: once it is set, the
    // later steps are skipped.
    const char *failure = nullptr;
    CsEpClientText *const optional[] = {&c->sessionId, &c->participantId, &c->serverSysVersion};
    const char *const optionalFailures[] = {"EpClientConstruct failed - StringConstructDefault for sessionId failed.",
                                            "EpClientConstruct failed - StringConstructDefault for participantId failed.",
                                            "EpClientConstruct failed - StringConstructDefault for serverSysVersion "
                                            "failed."};
    // Steps 1 to 3. These texts start absent and are filled from the manager's JoinAck.
    for (int i = 0; failure == nullptr && i < 3; ++i) {
        if (!TextConstruct(optional[i], nullptr))
            failure = optionalFailures[i];
        else
            ++built;
    }
    if (failure == nullptr && ZetStringConstructDefault(&c->expectedEndpointId, ZetAllocatorGetDefault()) == nullptr)
        failure = "EpClientConstruct failed - StringConstructDefault for expectedEndpointId failed.";
    else if (failure == nullptr)
        ++built;
    CsEpClientText *const given[] = {&c->endpointName, &c->locationTag, &c->externalAddress};
    const ZetString *const values[] = {endpointName, locationTag, externalAddress};
    const char *const givenFailures[] = {"EpClientConstruct failed - StringConstructCopy for endpointName failed.",
                                         "EpClientConstruct failed - StringConstructCopy for locationTag failed.",
                                         "EpClientConstruct failed - StringConstructCopy for externalAddress failed."};
    // Steps 5 to 7, after expectedEndpointId as step 4. A null argument is no failure: it gives an
    // absent text.
    for (int i = 0; failure == nullptr && i < 3; ++i) {
        if (!TextConstruct(given[i], values[i]))
            failure = givenFailures[i];
        else
            ++built;
    }
    ZetTimerManager *testManager = gTestTimerManager.load();
    if (failure == nullptr && testManager != nullptr) {
        // Step 8 in the borrowed form. ownsTimerLoop stays false, so neither the failure path nor
        // the destructor touches the manager.
        c->timerManager = testManager;
        ++built;
    } else if (failure == nullptr) {
        // The name is cut to Linux's 15 characters by the thread layer.
        if (ZetTimerThreadPoolConstruct(&c->timerLoop, "EpClient Timer Manager", ZetThreadGetMaxPriority(), 1,
                                        ZetAllocatorGetDefault()) == nullptr) {
            failure = "EpClientConstruct failed - TimerLoopConstruct failed.";
        } else {
            c->ownsTimerLoop = ZET_TRUE;
            c->timerManager = ZetTimerThreadPoolGetTimerManager(&c->timerLoop);
            ++built;
        }
    }
    if (failure == nullptr) {
        // Step 9. The timer is only prepared here, and ZetCsEpClientStart sets it going.
        ZetTimerConstruct(&c->heartbeatTimer, HeartbeatFired, c, c->timerManager);
        ++built;
        // Halfway between the limits, for example 50 for 1 and 99. The client's own timer thread
        // runs at the maximum instead.
        const int32_t normal = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
        // The last step, so it needs no count: if it fails, built is 9 and everything before it is
        // undone. It comes after the timer manager because the EMCP client is handed that manager.
        if (ZetCsEmcpClientConstruct(&c->emcp, sysVersion != nullptr ? sysVersion : ZetCsUtilsGetVersion(), epId,
                                     c->timerManager, 1, normal, proxyInfo, precedence, enableTls, &kEmcpCallbacks,
                                     c) == nullptr)
            failure = "EpClientConstruct failed - EmcpClientConstruct failed.";
    }
    if (failure != nullptr) {
        // Logged without the endpoint id, since Id reads it from the EMCP client, which is not
        // constructed on this path.
        EP_LOG(ZET_LOG_LEVEL_ERROR, "%s", failure);
        // Undone in reverse order, each test asking whether that step was reached. The timer goes
        // before the loop that runs it.
        if (built > 8)
            ZetTimerDestruct(&c->heartbeatTimer);
        if (built > 7 && c->ownsTimerLoop)
            ZetTimerThreadPoolDestruct(&c->timerLoop);
        // These texts are steps 5 to 7. If externalAddress failed, built is 6, so indexes 0 and 1
        // are destructed and 2, which was not constructed, is left.
        for (int i = 0; i < 3 && 4 + i < built; ++i)
            ZetStringDestruct(&given[i]->text);
        if (built > 3)
            ZetStringDestruct(&c->expectedEndpointId);
        for (int i = 0; i < 3 && i < built; ++i)
            ZetStringDestruct(&optional[i]->text);
        // The mutex is not counted because it was constructed before the first step that can fail.
        // The memory itself stays with the caller.
        ZetMutexDestruct(&c->lock);
        return nullptr;
    }
    c->configuredHeartbeatTimeout = heartbeatTimeout;
    // The time-out the client applies itself: 0 gives 40 s, 5 is raised to 20 s and 60 stays 60 s.
    // It is thus at least two heartbeat intervals long.
    c->heartbeatTimeout = heartbeatTimeout == 0    ? 40 * kSecond
                          : heartbeatTimeout >= 20 ? ZetTime(heartbeatTimeout) * kSecond
                                                   : 20 * kSecond;
    c->state = ZETCSEPCLIENT_State_Idle;
    c->status = ZETCSEPCLIENT_Status_OK;
    c->pendingStatus = ZETCSEPCLIENT_Status_NoComms;
    EP_LOG(ZET_LOG_LEVEL_INFO,
           "EpClient %s Constructed (Name:%s, LocationTag:%s, ExternalAddress:%s, HeartbeatTimeout:%u, SysVersion:%s, "
           "EMCP Version:%s, OpenSSL version:%s, TLS %s, Proxy %s)",
           Id(c), Str(endpointName), Str(locationTag), Str(externalAddress), heartbeatTimeout,
           ZetStringCStr(&c->emcp.sysVersion), ZetStringCStr(ZetCsEmcpGetVersion()), ZetCsUtilsGetOpenSslVersion(),
           enableTls ? "ENABLED" : "DISABLED", proxyInfo != nullptr ? "YES" : "NO");
    return c;
}

void ZetCsEpClientDestruct(ZetCsEpClient *c) {
    if (c == nullptr)
        return;
    // Ends the timer and the EMCP client first, so their callbacks do not run into members being
    // taken down.
    ZetCsEpClientStop(c);
    // Has to stand before the EMCP client is destructed, as the id in the message lives there.
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s Destructed", Id(c));
    // The EMCP client uses the timer manager, so it goes before the timer loop that may provide
    // it.
    ZetCsEmcpClientDestruct(&c->emcp);
    ZetTimerDestruct(&c->heartbeatTimer);
    if (c->ownsTimerLoop)
        ZetTimerThreadPoolDestruct(&c->timerLoop);
    // Absent texts are included, because TextConstruct constructed their strings too.
    for (CsEpClientText *t : {&c->endpointName, &c->locationTag, &c->externalAddress, &c->sessionId, &c->participantId,
                    &c->serverSysVersion})
        ZetStringDestruct(&t->text);
    ZetStringDestruct(&c->expectedEndpointId);
    ZetMutexDestruct(&c->lock);
}

ZetBool ZetCsEpClientChangeNmAddress(ZetCsEpClient *c, const ZetString *nmId, const ZetString *nmAddress) {
    if (c == nullptr)
        return ZET_FALSE;
    // The lambda is run inside ChangeAddress under the lock, so it may refer to the arguments.
    // This lock is taken before the EMCP client's, as the lock order asks.
    return ChangeAddress(c, nmId, nmAddress, "", [&] { return ZetCsEmcpClientChangeNmAddress(&c->emcp, nmId, nmAddress); });
}

ZetBool ZetCsEpClientChangeNmAddressSecure(ZetCsEpClient *c, const ZetString *nmId, const ZetString *nmAddress,
                                           const ZetString *caList, const ZetString *cert,
                                           const ZetString *privateKey, const ZetString *keyPassword) {
    if (c == nullptr)
        return ZET_FALSE;
    return ChangeAddress(c, nmId, nmAddress, "secure ", [&] {
        return ZetCsEmcpClientChangeNmAddressSecure(&c->emcp, nmId, nmAddress, caList, cert, privateKey, keyPassword);
    });
}

ZetBool ZetCsEpClientStart(ZetCsEpClient *c) {
    if (c == nullptr)
        return ZET_FALSE;
    ZetMutexGuard locked(&c->lock);
    // Anything but Idle is accepted without effect. True therefore does not mean that a stopped or
    // halted client is running again.
    if (c->state != ZETCSEPCLIENT_State_Idle)
        return ZET_TRUE;
    // Must come before JoinStart, which sends through the EMCP client.
    ZetCsEmcpClientStart(&c->emcp);
    // Started in both cases. It retries a first join step that failed, and it keeps ticking while
    // the client waits for the manager to connect.
    ZetTimerStart(&c->heartbeatTimer, kHeartbeatInterval);
    if (c->connectOut) {
        EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s started, connecting to NorvuManager and sending Join.", Id(c));
        JoinStart(c);
    } else {
        c->state = ZETCSEPCLIENT_State_WaitConnect;
        EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s started, waiting for NorvuManager to connect.", Id(c));
    }
    return ZET_TRUE;
}

void ZetCsEpClientStop(ZetCsEpClient *c) {
    if (c == nullptr)
        return;
    ZetCsEpClientState previous;
    {
        // The state is changed under the lock, which is then let go. Callbacks that were waiting
        // for it run on and see Stopped.
        ZetMutexGuard locked(&c->lock);
        previous = c->state;
        c->state = ZETCSEPCLIENT_State_Stopped;
    }
    // Nothing was started, or it was already stopped. An idle client still ends up Stopped here,
    // and a later start has no effect on it.
    if (previous == ZETCSEPCLIENT_State_Idle || previous == ZETCSEPCLIENT_State_Stopped)
        return;
    // Without the lock: the stop waits for a running heartbeat callback, which takes it.
    ZetTimerStop(&c->heartbeatTimer);
    ZetCsEmcpClientStop(&c->emcp);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s stopped", Id(c));
}

ZetBool ZetCsEpClientExit(ZetCsEpClient *c) {
    if (c == nullptr)
        return ZET_FALSE;
    ZetMutexGuard locked(&c->lock);
    // An exit makes sense only towards a manager the client has joined. This is the one case,
    // besides a null client, that returns false.
    if (!InJoinedOrUpdating(c)) {
        EP_LOG(ZET_LOG_LEVEL_ERROR, "EpClient %s NM Exit send not allowed.", Id(c));
        return ZET_FALSE;
    }
    if (ZetCsEmcpClientSendExit(&c->emcp, c)) {
        // Set after the send but still under the lock, so OnExitAck cannot look at the state
        // before it says Exiting.
        c->state = ZETCSEPCLIENT_State_Exiting;
        EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s Exit sent.", Id(c));
    } else {
        EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s Exit could not be sent.", Id(c));
        // The client halts although nothing was sent, and the call still returns true. The owner
        // learns of the failure through the ExitFailed status.
        Halt(c, ZETCSEPCLIENT_Status_ExitFailed);
    }
    return ZET_TRUE;
}

ZetBool ZetCsEpClientSendEndpointChanged(ZetCsEpClient *c, void *request, const ZetString *conferenceId,
                                         const ZetString *routerId, ZetBool ringing, uint32_t lastRing,
                                         ZetBool alerting, uint32_t lastAlert) {
    if (c == nullptr)
        return ZET_FALSE;
    ZetMutexGuard locked(&c->lock);
    // Endpoint changes may be sent only after the manager's StartUpdates, so Joined is not enough.
    if (c->state != ZETCSEPCLIENT_State_Updating) {
        EP_LOG(ZET_LOG_LEVEL_ERROR, "EpClient %s NM EndpointChanged send not allowed.", Id(c));
        return ZET_FALSE;
    }
    // The request is not looked at here. It comes back to the owner in endpointChangedAck, which
    // matches the answer to this call.
    const ZetBool sent = ZetCsEmcpClientSendEndpointChanged(&c->emcp, request, conferenceId, routerId, ringing,
                                                            lastRing, alerting, lastAlert);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s EndpointChanged send %s.", Id(c), sent ? "successful" : "FAILED");
    return sent;
}

ZetBool ZetCsEpClientSendAppEvent(ZetCsEpClient *c, void *request, const ZetDataBuffer *data) {
    if (c == nullptr || data == nullptr)
        return ZET_FALSE;
    ZetMutexGuard locked(&c->lock);
    // Application events are allowed from Joined on, before updates have started.
    if (!InJoinedOrUpdating(c)) {
        EP_LOG(ZET_LOG_LEVEL_ERROR, "EpClient %s NM AppEvent send not allowed.", Id(c));
        return ZET_FALSE;
    }
    const ZetBool sent = ZetCsEmcpClientSendAppEvent(&c->emcp, request, data);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s AppEvent send %s.", Id(c), sent ? "successful" : "FAILED");
    return sent;
}

ZetBool ZetCsEpClientJoinConfResponse(ZetCsEpClient *c, const ZetCsEmcpCommandContext *command, ZetBool accept) {
    if (c == nullptr || command == nullptr)
        return ZET_FALSE;
    ZetMutexGuard locked(&c->lock);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s JoinConfResponse:%d", Id(c), int(accept));
    // The state is tested again because the owner may answer long after the command arrived. Test
    // and send share one hold of the lock, so a stop cannot slip in between.
    return Answer(c, command, accept, "JoinConf", c->state == ZETCSEPCLIENT_State_Updating,
                  ZetCsEmcpClientSendJoinConfResponse);
}

ZetBool ZetCsEpClientStartRingResponse(ZetCsEpClient *c, const ZetCsEmcpCommandContext *command, ZetBool accept) {
    if (c == nullptr || command == nullptr)
        return ZET_FALSE;
    ZetMutexGuard locked(&c->lock);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s StartRingResponse:%d", Id(c), int(accept));
    // Calling this answers the StartRing that CsEpClientOnStartRing left open. The command must be
    // the one passed to the startRing callback.
    return Answer(c, command, accept, "StartRing", c->state == ZETCSEPCLIENT_State_Updating,
                  ZetCsEmcpClientSendStartRingResponse);
}

ZetBool ZetCsEpClientStartAlertResponse(ZetCsEpClient *c, const ZetCsEmcpCommandContext *command, ZetBool accept) {
    if (c == nullptr || command == nullptr)
        return ZET_FALSE;
    ZetMutexGuard locked(&c->lock);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s StartAlertResponse:%d", Id(c), int(accept));
    // As with the other two-step answers, accept is overruled when the client has left Updating,
    // and the manager then gets a refusal.
    return Answer(c, command, accept, "StartAlert", c->state == ZETCSEPCLIENT_State_Updating,
                  ZetCsEmcpClientSendStartAlertResponse);
}

ZetBool ZetCsEpClientAppMsgResponse(ZetCsEpClient *c, const ZetCsEmcpCommandContext *command, ZetBool accept,
                                    const ZetDataBuffer *resultData) {
    if (c == nullptr || command == nullptr)
        return ZET_FALSE;
    ZetMutexGuard locked(&c->lock);
    EP_LOG(ZET_LOG_LEVEL_INFO, "EpClient %s AppMsgResponse:%d, msg:%s", Id(c), int(accept),
           YesNo(resultData != nullptr));
    // The same decision as in Answer, written out because this response also carries result data.
    // Joined is enough here, in line with when the command is served.
    bool refuse = false;
    if (!accept) {
        EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s rejecting AppMsg command because of application request.", Id(c));
        refuse = true;
    }
    if (!InJoinedOrUpdating(c)) {
        EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s rejecting AppMsg command because client no longer running.", Id(c));
        refuse = true;
    }
    // The owner's result data goes along with a refusal too, so a rejected message can still carry
    // details.
    const ZetBool sent = ZetCsEmcpClientSendAppMsgResponse(&c->emcp, command, refuse ? kRefused : 0, resultData);
    if (!sent)
        EP_LOG(ZET_LOG_LEVEL_WARNING, "EpClient %s AppMsgResponse send failed.", Id(c));
    return sent;
}

ZetString *ZetCsEpClientGetParticipantId(ZetCsEpClient *c, ZetString *out) {
    if (c == nullptr || out == nullptr)
        return nullptr;
    ZetMutexGuard locked(&c->lock);
    // No JoinAck has supplied an id yet, or the last accepted one had none. The caller's string is
    // left untouched.
    if (!c->participantId.present)
        return nullptr;
    // Copied under the lock because OnJoinAck may replace the id on a rejoin. A failed copy also
    // gives null.
    return ZetStringAssign(out, &c->participantId.text);
}

#undef EP_LOG
