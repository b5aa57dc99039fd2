/*
 * Keeps one contact to the manager and translates between EMCP documents and the owner's
 * callbacks. Outgoing requests pass through SendRequest, which finds or opens the contact, numbers
 * the document and hands it over with the owner's request pointer; that pointer comes back in an
 * acknowledgement callback whose flag tells a real answer from none. Received bytes enter through
 * two contact manager callbacks and meet in Receive, which checks version and sender before
 * ProcessCommand or ProcessAck takes over. The client's lock guards the contact, the address and
 * TLS texts, the message counter and the certificate check result.
 */
#include "conference-server/ZetCsEmcpClient.h"

#include <string_view>

#include "Os/ZetMemory.h"
#include "transport/ZetCsTlsCert.h"
#include "transport/ZetCsTlsTransport.h"

namespace {

// Times are counted in billionths of a second, so the acknowledgement timeout below is
// 8,000,000,000 units.
constexpr ZetTime kCsEmcpClientSecond = 1000000000LL;
constexpr ZetTime kAckTimeout = 8 * kCsEmcpClientSecond;
constexpr ZetTime kReconnectInterval = 5 * kCsEmcpClientSecond;
constexpr uint32_t kMaximumReconnects = 10;
// Stored as the contact's identifier when an address is set without one, which AddressAllowed lets
// through in mode 204 only.
constexpr const char *kCompatibilityManagerId = "NorvuManager";

constexpr uint32_t kCommandConnect = 1;
// Upper bound for CommandName's table and the highest subkind DispatchCommand handles. The message
// record gives an unknown command subkind 12, one above it.
constexpr uint32_t kCommandCount = 11;

using CsEmcpClientClient = ZetCsEmcpClient;
using CsEmcpClientText = ZetCsEmcpClientText;

ZetLogCategory Category() { return ZetCsEmcpGetLogCategory(); }
const char *CsEmcpClientId(const CsEmcpClientClient *c) { return ZetStringCStr(&c->epId); }
const char *CsEmcpClientStr(const ZetString *s) { return s != nullptr ? ZetStringCStr(s) : ""; }

// Kinds count from 1, so kind 3 reads names[2], "Heartbeat". The unknown acknowledgement's subkind
// 7 falls outside the table and gives "UNKNOWN". ProcessAck compares these numbers directly with a
// message's subkind, so both must keep the same numbering.
const char *RequestName(int32_t kind) {
    static const char *const names[] = {"Join", "Exit", "Heartbeat", "EndpointChanged", "AppEvent", "ConnCheck"};
    return kind >= 1 && kind <= 6 ? names[kind - 1] : "UNKNOWN";
}

// For logs only: subkind 1 gives "Connect", 11 gives "Reset", and 0 or 12 gives "UNKNOWN" instead
// of reading past the table.
const char *CommandName(uint32_t kind) {
    static const char *const names[] = {"Connect",    "StartUpdates", "JoinConf",       "LeaveConf",
                                        "StartRing",  "StopRing",     "StartAlert",     "StopAlert",
                                        "EndpointStatus", "AppMsg",   "Reset"};
    return kind >= 1 && kind <= kCommandCount ? names[kind - 1] : "UNKNOWN";
}

// Null and empty count alike as no text; the address setters and the constructor's check of epId
// rely on this.
bool HasText(const ZetString *s) { return s != nullptr && ZetStringLength(s) != 0; }

// The string stays constructed and can be assigned again; only its content and the flag go.
void CsEmcpClientTextClear(CsEmcpClientText *t) {
    ZetStringClear(&t->text);
    t->present = ZET_FALSE;
}

// An absent source clears the text.
bool TextSet(CsEmcpClientText *t, const ZetString *source) {
    // Null means the value is not given, which differs from an empty string: an empty source is
    // stored with present set and later handed on as an empty text, not as null.
    if (source == nullptr) {
        CsEmcpClientTextClear(t);
        return true;
    }
    // On failure the present flag keeps its former value, so the callers clear the texts
    // themselves before they return an error.
    if (ZetStringAssign(&t->text, source) == nullptr)
        return false;
    t->present = ZET_TRUE;
    return true;
}

// Turns the stored form back into the null-or-text form the contact manager's connect call takes.
// The pointer refers to the client's own string, so it is used under the lock.
const ZetString *CsEmcpClientTextOf(const CsEmcpClientText *t) { return t->present ? &t->text : nullptr; }

// Gives the six optional texts an index so that construction, clean-up and ClearTls can loop over
// them. The order matters: 0 and 1 are the identifier and address, 2 to 5 the TLS texts. A new
// text needs the loop bounds of those functions changed too.
CsEmcpClientText *Texts(CsEmcpClientClient *c, int i) {
    CsEmcpClientText *const all[] = {&c->nmId, &c->nmAddress, &c->caList, &c->cert, &c->privateKey, &c->keyPassword};
    return all[i];
}

// Starts at index 2, so the identifier and address survive. The host name goes as well, because it
// is derived only for a secure address, and secure turns false so that the next outward contact is
// made without TLS.
void ClearTls(CsEmcpClientClient *c) {
    for (int i = 2; i < 6; ++i)
        CsEmcpClientTextClear(Texts(c, i));
    ZetStringClear(&c->nmHostName);
    c->secure = ZET_FALSE;
}

// Under the lock. An address with text needs an identifier (the stand-in in mode 204).
bool SetNmAddress(CsEmcpClientClient *c, const ZetString *nmId, const ZetString *nmAddress) {
    // No address means no identifier either. In this state GetSendContact opens nothing and
    // ConnectInward accepts a manager that connects to us.
    if (!HasText(nmAddress)) {
        CsEmcpClientTextClear(&c->nmId);
        CsEmcpClientTextClear(&c->nmAddress);
        return true;
    }
    // The address is stored first and the identifier only if that worked. A null identifier
    // reaches this point only after AddressAllowed has passed it for mode 204. The last branch
    // sets the flag inside the condition, so it becomes true only after the assignment has
    // succeeded.
    bool ok = TextSet(&c->nmAddress, nmAddress);
    if (ok && nmId != nullptr)
        ok = TextSet(&c->nmId, nmId);
    else if (ok)
        ok = ZetStringAssignCStr(&c->nmId.text, kCompatibilityManagerId) != nullptr && (c->nmId.present = ZET_TRUE);
    // Clearing both keeps the pair whole: a new address is never left beside an old identifier,
    // and the client falls back to having no address.
    if (!ok) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(), "EmcpClient %s: SetNmAddress failed - StringAssign failed.",
                CsEmcpClientId(c));
        CsEmcpClientTextClear(&c->nmId);
        CsEmcpClientTextClear(&c->nmAddress);
    }
    return ok;
}

// Checked by both address setters before they take the lock or change anything, so a refused call
// leaves the former address in force. Clearing the address is allowed in any mode, with or without
// an identifier.
bool AddressAllowed(const ZetString *nmId, const ZetString *nmAddress) {
    return !HasText(nmAddress) || nmId != nullptr || ZetCsEmcpGetCompatibilityMode() == ZET_CS_EMCP_MODE_VERSION_105;
}

// Takes over the built document and destructs it whether or not sending worked. A null from a
// failed builder holds nothing, so it is not destructed. The callers can therefore pass a
// builder's result straight in.
bool Send(ZetCsConnMgrConn *connection, ZetString *built) {
    if (built == nullptr)
        return false;
    const bool sent = ZetCsConnMgrConnSendMsg(connection, ZetStringCStr(built), ZetStringLength(built));
    ZetStringDestruct(built);
    return sent;
}

// The contact to send on, with a reference of the caller's; made and connected
// outward when there is none and an address is set.
ZetCsContactMgrContact *GetSendContact(CsEmcpClientClient *c) {
    // The lock is held from the test to the storing of the new contact, so two threads sending at
    // once cannot open two contacts.
    ZetMutexGuard locked(&c->lock);
    if (c->contact != nullptr)
        return ZetCsContactMgrContactAddRef(c->contact);
    // Without an address the client waits for the manager to connect, so a request made before
    // then fails here.
    if (!c->nmAddress.present)
        return nullptr;
    ZetCsContactMgrContact *contact = ZetCsContactMgrNewContact(&c->contactMgr, &c->nmId.text, c->secure, c);
    if (contact == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(), "EmcpClient %s: GetSendContact failed - ContactMgrNewContact failed.",
                CsEmcpClientId(c));
        return nullptr;
    }
    // Set before connecting, so that the first connection already follows the owner's choice. The
    // flag is inverted: verifying true means skipping false.
    ZetCsContactMgrContactSetSkipServerVerification(contact, c->verifyCertificate ? ZET_FALSE : ZET_TRUE);
    // The address, TLS texts and secure flag are read under the same lock the address setters
    // hold, so a connection never mixes values from two settings.
    if (!ZetCsContactMgrConnectToContact(&c->contactMgr, contact, &c->nmAddress.text, kReconnectInterval, ZET_TRUE,
                                         kMaximumReconnects, c->secure, CsEmcpClientTextOf(&c->caList),
                                         CsEmcpClientTextOf(&c->cert), CsEmcpClientTextOf(&c->privateKey),
                                         CsEmcpClientTextOf(&c->keyPassword))) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(), "EmcpClient %s: GetSendContact failed - ConnectToContact failed.",
                CsEmcpClientId(c));
        // The contact was never stored in the client, so no other thread can reach it through
        // there. It is deleted with the lock released, as in DisconnectNm, and then the reference
        // from NewContact is given back.
        locked.Release();
        ZetCsContactMgrDeleteContact(&c->contactMgr, contact);
        ZetCsContactMgrContactRelease(contact);
        return nullptr;
    }
    // Two references exist from here on: the added one belongs to the client until DisconnectNm,
    // the one from NewContact goes to the caller, who releases it.
    c->contact = ZetCsContactMgrContactAddRef(contact);
    return contact;
}

// Builds the request with the next message id and hands it to the contact.
template <typename Build>
ZetBool SendRequest(CsEmcpClientClient *c, int32_t kind, void *request, Build build) {
    // The contact comes first, so a request may open the connection even if its document then
    // cannot be built. The reference held here keeps the contact alive through the send, even if
    // another thread disconnects meanwhile.
    ZetCsContactMgrContact *contact = GetSendContact(c);
    if (contact == nullptr)
        return ZET_FALSE;
    uint32_t messageId;
    {
        // A second short lock, since GetSendContact has released its own. The first request gets
        // id 0, and the counter wraps to 0 after 4294967295. An id is used up even when building
        // or sending fails, so gaps in the sequence are normal.
        ZetMutexGuard locked(&c->lock);
        messageId = c->nextMessageId++;
    }
    ZetString message;
    bool sent = false;
    // Building and sending run without the lock. A builder that returns null, as the ConnCheck one
    // does in mode 204, leaves nothing to destruct and makes the request fail with no callback.
    if (build(&message, messageId) != nullptr) {
        // The contact keeps kind and request under the message id; RequestComplete or the timeout
        // callback gives them back. The request pointer is passed through unread and stays the
        // owner's.
        sent = ZetCsContactMgrContactSendRequest(contact, messageId, kind, request, kAckTimeout,
                                                 ZetStringCStr(&message), ZetStringLength(&message));
        ZetStringDestruct(&message);
    }
    ZetCsContactMgrContactRelease(contact);
    return sent ? ZET_TRUE : ZET_FALSE;
}

// Ends a request that got no usable acknowledgement. The codes passed, 3 for Join, 2 for Heartbeat
// and 0 for the others, equal the "OK" values an absent element reads as, so the owner must look
// at the ZET_FALSE flag before the code. Runs without the lock, so the callback may send again.
void SignalNoAck(CsEmcpClientClient *c, int32_t kind, void *request) {
    const ZetCsEmcpClientCallbacks &cb = c->callbacks;
    switch (kind) {
    case ZET_CS_EMCP_REQUEST_JOIN:
        cb.joinAck(c, c->owner, request, ZET_FALSE, 3, nullptr, nullptr, nullptr);
        break;
    case ZET_CS_EMCP_REQUEST_EXIT:
        cb.exitAck(c, c->owner, request, ZET_FALSE);
        break;
    case ZET_CS_EMCP_REQUEST_HEARTBEAT:
        cb.heartbeatAck(c, c->owner, request, ZET_FALSE, 2);
        break;
    case ZET_CS_EMCP_REQUEST_ENDPOINT_CHANGED:
        cb.endpointChangedAck(c, c->owner, request, ZET_FALSE, 0);
        break;
    case ZET_CS_EMCP_REQUEST_APP_EVENT:
        cb.appEventAck(c, c->owner, request, ZET_FALSE, 0);
        break;
    case ZET_CS_EMCP_REQUEST_CONN_CHECK:
        cb.connCheckAck(c, c->owner, request, ZET_FALSE, nullptr, nullptr);
        break;
    // A kind outside the six has no callback, so its request ends without a signal.
    default:
        break;
    }
}

// Compares the pointer, not the identifier text: a former contact with the same identifier as the
// present one is still an old contact. After DisconnectNm the stored contact is null and no
// contact passes.
bool IsCurrent(CsEmcpClientClient *c, ZetCsContactMgrContact *contact) {
    ZetMutexGuard locked(&c->lock);
    return contact == c->contact;
}

// Errors are answers, so they carry the command's own message id and go out on the connection the
// command came by, which need not belong to a contact.
bool SendErrorOn(CsEmcpClientClient *c, const ZetCsEmcpCommandContext *command, uint32_t error) {
    return ZetCsEmcpClientSendError(c, error, command->messageId, command->connection);
}

// The command's contents to the owner's callback; false when they cannot be read.
bool DispatchCommand(CsEmcpClientClient *c, const ZetCsEmcpMessage *m, const ZetCsEmcpCommandContext *command) {
    // The callbacks get views into the parsed document, which Receive destructs once processing
    // returns, and a context that is a local variable of Receive. An owner that answers later has
    // to copy what it needs. Nothing is answered here on success: the owner sends the response
    // through the matching Send function.
    const ZetCsEmcpClientCallbacks &cb = c->callbacks;
    // Subkind 1, Connect, is missing on purpose, because ProcessCommand handles it before coming
    // here. A getter that fails returns false before any callback runs, so a command leads either
    // to its callback or to a BadMessage error, not both.
    switch (m->subkind) {
    case 2:
        if (!ZetCsEmcpMessageGetCommandStartUpdates(m))
            return false;
        cb.startUpdates(c, c->owner, command);
        return true;
    case 3: {
        const ZetString *conferenceId, *displayName, *routerId, *routerAddress, *routerInfo;
        const ZetDataBuffer *appInfo;
        ZetBool resume;
        if (!ZetCsEmcpMessageGetCommandJoinConf(m, &conferenceId, &displayName, &resume, &routerId, &routerAddress,
                                                &routerInfo, &appInfo))
            return false;
        cb.joinConf(c, c->owner, command, conferenceId, displayName, resume, routerId, routerAddress, routerInfo,
                    appInfo);
        return true;
    }
    case 4:
        if (!ZetCsEmcpMessageGetCommandLeaveConf(m))
            return false;
        cb.leaveConf(c, c->owner, command);
        return true;
    case 5: {
        const ZetString *source;
        uint32_t duration;
        const ZetDataBuffer *ringInfo;
        if (!ZetCsEmcpMessageGetCommandStartRing(m, &source, &duration, &ringInfo))
            return false;
        cb.startRing(c, c->owner, command, source, duration, ringInfo);
        return true;
    }
    case 6:
        if (!ZetCsEmcpMessageGetCommandStopRing(m))
            return false;
        cb.stopRing(c, c->owner, command);
        return true;
    case 7: {
        const ZetString *target;
        const ZetDataBuffer *alertInfo;
        if (!ZetCsEmcpMessageGetCommandStartAlert(m, &target, &alertInfo))
            return false;
        cb.startAlert(c, c->owner, command, target, alertInfo);
        return true;
    }
    case 8: {
        ZetCsEmcpParserStopAlertReasonType reason;
        if (!ZetCsEmcpMessageGetCommandStopAlert(m, &reason))
            return false;
        cb.stopAlert(c, c->owner, command, uint32_t(reason));
        return true;
    }
    case 9:
        if (!ZetCsEmcpMessageGetCommandEndpointStatus(m))
            return false;
        cb.endpointStatus(c, c->owner, command);
        return true;
    case 10: {
        const ZetDataBuffer *message;
        if (!ZetCsEmcpMessageGetCommandAppMsg(m, &message))
            return false;
        cb.appMsg(c, c->owner, command, message);
        return true;
    }
    case 11: {
        ZetCsEmcpParserResetReasonType option;
        if (!ZetCsEmcpMessageGetCommandReset(m, &option))
            return false;
        cb.reset(c, c->owner, command, uint32_t(option));
        return true;
    }
    // Subkind 12, an unknown command, ends here and is answered with BadMessage by ProcessCommand.
    default:
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(), "EmcpClient %s: Unknown Command (%d) received from %s.",
                CsEmcpClientId(c), int(m->subkind), CsEmcpClientStr(m->senderId));
        return false;
    }
}

// A Connect on a connection without a contact: the manager came to us.
void ConnectInward(CsEmcpClientClient *c, const ZetCsEmcpMessage *m, const ZetCsEmcpCommandContext *command,
                   const ZetString *named, bool match) {
    // The view points into the message and stays valid for the whole function, since Receive
    // destructs the message only after this returns.
    const char *from = CsEmcpClientStr(m->senderId);
    ZetMutexGuard locked(&c->lock);
    // An address set means this client does the connecting, so a connection from outside is
    // refused even if no contact exists yet.
    if (c->nmAddress.present) {
        ZET_LOG(ZET_LOG_LEVEL_WARNING, Category(),
                "EmcpClient %s: incoming connection from %s not allowed, responding with BadConnection.",
                CsEmcpClientId(c), from);
        locked.Release();
        SendErrorOn(c, command, ZetCsEmcpParserMessageErrorType_BadConnection);
        return;
    }
    // One contact at a time: a second manager is refused until DisconnectNm drops the first. The
    // id is logged before the lock is released, as the contact could go away afterwards.
    if (c->contact != nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_WARNING, Category(),
                "EmcpClient %s: incoming connection from %s when one already exists to %s, responding with "
                "BadSenderId.",
                CsEmcpClientId(c), from, ZetStringCStr(&c->contact->id));
        locked.Release();
        SendErrorOn(c, command, ZetCsEmcpParserMessageErrorType_BadSenderId);
        return;
    }
    // Fetched before any contact is made, so a failure here leaves nothing to undo. From here on
    // each way out destructs the string.
    ZetString local;
    if (ZetCsConnMgrConnGetLocalAddressStr(command->connection, &local) == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_WARNING, Category(),
                "EmcpClient %s: GetConnLocalAddressStr failed on incoming connection from %s, responding with "
                "SysError.",
                CsEmcpClientId(c), from);
        locked.Release();
        SendErrorOn(c, command, ZetCsEmcpParserMessageErrorType_SysError);
        return;
    }
    ZetCsContactMgrContact *contact = nullptr;
    // A Connect naming another endpoint gets no contact, but is still answered, with connectOk
    // false, and reported to the owner below.
    if (match) {
        // The inward connection decides whether the contact counts as secure; no stored TLS
        // setting is asked.
        c->secure = command->connection->secure;
        contact = ZetCsContactMgrNewContact(&c->contactMgr, m->senderId, c->secure, c);
        const char *failure = nullptr;
        if (contact == nullptr) {
            failure = "EmcpClient %s: ContactMgrNewContact failed on incoming connection from %s, responding with "
                      "SysError.";
        } else if (!ZetCsContactMgrContactUseConn(contact, &c->contactMgr.connectionManager, command->connection)) {
            failure = "EmcpClient %s: UseConnection failed on incoming connection from %s, responding with SysError.";
        }
        if (failure != nullptr) {
            ZET_LOG(ZET_LOG_LEVEL_WARNING, Category(), failure, CsEmcpClientId(c), from);
            // The lock goes before the contact is deleted and the error sent. The contact is null
            // if NewContact failed and set if only UseConn did, hence the test.
            locked.Release();
            if (contact != nullptr) {
                ZetCsContactMgrDeleteContact(&c->contactMgr, contact);
                ZetCsContactMgrContactRelease(contact);
            }
            ZetStringDestruct(&local);
            SendErrorOn(c, command, ZetCsEmcpParserMessageErrorType_SysError);
            return;
        }
        c->contact = contact; // the reference NewContact gave
    }
    // Answered while the lock is still held, so no request of another thread can reach the new
    // contact ahead of the Connect response. This works because ZetCsEmcpClientSendConnectResponse
    // does not take the lock itself.
    const bool answered = ZetCsEmcpClientSendConnectResponse(c, command, match ? ZET_TRUE : ZET_FALSE);
    // Undoes the storing under the same lock, so no other thread ever sees a contact whose Connect
    // went unanswered. The contact itself is deleted further down, after the release.
    if (!answered && contact != nullptr)
        c->contact = nullptr;
    locked.Release();
    if (answered) {
        // The owner is told after the response has gone out and with the lock released, so it can
        // send its Join from inside the callback; that call takes the lock in GetSendContact.
        c->callbacks.connect(c, c->owner, named, m->senderId, &local, match ? ZET_TRUE : ZET_FALSE);
    } else {
        ZET_LOG(ZET_LOG_LEVEL_WARNING, Category(),
                "EmcpClient %s: ConnectResponse failed on incoming connection from %s, ignoring request.",
                CsEmcpClientId(c), from);
        if (contact != nullptr) {
            ZetCsContactMgrDeleteContact(&c->contactMgr, contact);
            ZetCsContactMgrContactRelease(contact);
        }
    }
    ZetStringDestruct(&local);
}

void ProcessCommand(CsEmcpClientClient *c, ZetCsContactMgrContact *contact, const ZetCsEmcpMessage *m,
                    const ZetCsEmcpCommandContext *command) {
    // The contact may have been dropped or replaced while its connection still delivers. Its
    // commands must not reach the owner as if they came from the present manager.
    if (contact != nullptr && !IsCurrent(c, contact)) {
        ZET_LOG(ZET_LOG_LEVEL_INFO, Category(),
                "EmcpClient %s: Command received on old contact (%s), responding with Disconnecting.",
                CsEmcpClientId(c), ZetStringCStr(&contact->id));
        SendErrorOn(c, command, ZetCsEmcpParserMessageErrorType_Disconnecting);
        return;
    }
    // A connection without a contact has to introduce itself first; any other command gets
    // ConnectExpected and the owner hears nothing.
    if (contact == nullptr && m->subkind != kCommandConnect) {
        ZET_LOG(ZET_LOG_LEVEL_INFO, Category(),
                "EmcpClient %s: Did not receive Connect message from new contact (%s), responding with "
                "ConnectExpected.",
                CsEmcpClientId(c), CsEmcpClientStr(m->senderId));
        SendErrorOn(c, command, ZetCsEmcpParserMessageErrorType_ConnectExpected);
        return;
    }
    // A Connect whose endpoint id cannot be read or is absent falls through to the BadMessage
    // answer at the end; the inner return covers only the readable case.
    if (m->subkind == kCommandConnect) {
        const ZetString *named = nullptr;
        if (ZetCsEmcpMessageGetCommandConnect(m, &named) && named != nullptr) {
            // The manager names the endpoint it believes it reached, and only an exact match with
            // epId is accepted.
            const bool match = ZetStringEqual(named, &c->epId);
            if (contact == nullptr) {
                ConnectInward(c, m, command, named, match);
            } else if (ZetCsEmcpClientSendConnectResponse(c, command, match ? ZET_TRUE : ZET_FALSE) && !match) {
                ZetString local;
                // The address is a detail for the owner here, so failing to get it passes null,
                // whereas ConnectInward gives up with SysError.
                const bool haveLocal = ZetCsConnMgrConnGetLocalAddressStr(command->connection, &local) != nullptr;
                c->callbacks.connect(c, c->owner, named, m->senderId, haveLocal ? &local : nullptr, ZET_FALSE);
                if (haveLocal)
                    ZetStringDestruct(&local);
            }
            return;
        }
    } else if (DispatchCommand(c, m, command)) {
        return;
    }
    ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(),
            "EmcpClient %s: Command from %s could not be processed, responding with BadMessage.", CsEmcpClientId(c),
            CsEmcpClientStr(m->senderId));
    SendErrorOn(c, command, ZetCsEmcpParserMessageErrorType_BadMessage);
}

// The request has already been taken off the contact's list by RequestComplete, so no timeout will
// follow. Every path for the six known kinds must therefore signal the owner once, by an
// acknowledgement or by SignalNoAck; a path that did neither would lose the request pointer.
void ProcessAck(CsEmcpClientClient *c, ZetCsConnMgrConn *connection, const ZetCsEmcpMessage *m, int32_t kind,
                void *request) {
    const char *from = CsEmcpClientStr(m->senderId);
    // The message id found the request, but the body must be of the same type. A request of kind 3
    // met by subkind 1 logs "Expected a Heartbeat Ack, got a Join Ack", and the owner gets no
    // acknowledgement for the Heartbeat.
    if (int32_t(m->subkind) != kind) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(),
                "EmcpClient %s: Ack mismatch. Expected a %s Ack, got a %s Ack, signaling NoAck.", CsEmcpClientId(c),
                RequestName(kind), RequestName(int32_t(m->subkind)));
        SignalNoAck(c, kind, request);
        return;
    }
    // The connection is checked before any content is handed over. The owner then sees the same
    // result as for a missing acknowledgement; only the log tells them apart.
    if (!ZetCsEmcpClientVerifyNm(c, connection)) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(), "EmcpClient %s: Security check of NorvuManager failed, signaling NoAck.",
                CsEmcpClientId(c));
        SignalNoAck(c, kind, request);
        return;
    }
    const ZetCsEmcpClientCallbacks &cb = c->callbacks;
    // Stays false if the getter fails or the kind is unknown, which leads to the common failure
    // branch after the switch.
    bool read = false;
    switch (kind) {
    case ZET_CS_EMCP_REQUEST_JOIN: {
        ZetCsEmcpParserRejectCodeType reject;
        const ZetString *version, *sessionId, *participantId;
        read = ZetCsEmcpMessageGetAcknowledgementJoin(m, &reject, &version, &sessionId, &participantId);
        if (read)
            cb.joinAck(c, c->owner, request, ZET_TRUE, uint32_t(reject), version, sessionId, participantId);
        break;
    }
    case ZET_CS_EMCP_REQUEST_EXIT:
        read = ZetCsEmcpMessageGetAcknowledgementExit(m);
        if (read)
            cb.exitAck(c, c->owner, request, ZET_TRUE);
        break;
    case ZET_CS_EMCP_REQUEST_HEARTBEAT: {
        ZetCsEmcpParserHeartbeatStatusType status;
        read = ZetCsEmcpMessageGetAcknowledgementHeartbeat(m, &status);
        if (read)
            cb.heartbeatAck(c, c->owner, request, ZET_TRUE, uint32_t(status));
        break;
    }
    case ZET_CS_EMCP_REQUEST_ENDPOINT_CHANGED:
    case ZET_CS_EMCP_REQUEST_APP_EVENT: {
        ZetCsEmcpParserResultCodeType result;
        // Both acknowledgements carry just a result code and their callbacks share a signature, so
        // one branch picks the getter and then the callback by the same flag.
        const bool changed = kind == ZET_CS_EMCP_REQUEST_ENDPOINT_CHANGED;
        read = changed ? ZetCsEmcpMessageGetAcknowledgementEndpointChanged(m, &result)
                       : ZetCsEmcpMessageGetAcknowledgementAppEvent(m, &result);
        if (read)
            (changed ? cb.endpointChangedAck : cb.appEventAck)(c, c->owner, request, ZET_TRUE, uint32_t(result));
        break;
    }
    case ZET_CS_EMCP_REQUEST_CONN_CHECK: {
        read = ZetCsEmcpMessageGetAcknowledgementConnCheck(m);
        if (read) {
            ZetString local;
            // The peer's identifier and our local address on this connection are the useful result
            // of the check. The address may come out null, and the acknowledgement still counts.
            const bool haveLocal = ZetCsConnMgrConnGetLocalAddressStr(connection, &local) != nullptr;
            cb.connCheckAck(c, c->owner, request, ZET_TRUE, m->senderId, haveLocal ? &local : nullptr);
            if (haveLocal)
                ZetStringDestruct(&local);
        }
        break;
    }
    default:
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(), "EmcpClient %s: Unknown Acknowledgement (%d) received from %s.",
                CsEmcpClientId(c), int(kind), from);
        break;
    }
    // An acknowledgement of the right type whose contents cannot be read ends the request as
    // unanswered.
    if (!read) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(),
                "EmcpClient %s: %s Acknowledgement from %s could not be processed, signaling NoAck.", CsEmcpClientId(c),
                RequestName(kind), from);
        SignalNoAck(c, kind, request);
    }
}

void Receive(CsEmcpClientClient *c, ZetCsContactMgrContact *contact, ZetCsConnMgrConn *connection, const uint8_t *data,
             ZetSizeT length) {
    // Used in the logs until the document has given a sender. The contact is null for bytes from a
    // connection that no contact owns.
    const char *peer = contact != nullptr ? ZetStringCStr(&contact->id) : "unknown";
    // Zeroed, because the parser expects an empty record and leaves it empty when it fails; that
    // is why the first return needs no destruct and the later ones do.
    ZetCsEmcpMessage m{};
    // Nothing can be answered here, as the message id an error would carry is unknown.
    if (ZetCsEmcpMessageConstruct(&m, data, length) == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_WARNING, Category(), "EmcpClient %s: parsing error on message from %s.",
                CsEmcpClientId(c), peer);
        return;
    }
    const ZetString *version, *sender;
    uint32_t messageId, kind;
    if (!ZetCsEmcpMessageGetInfo(&m, &version, &sender, &messageId, &kind) || version == nullptr ||
        sender == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_WARNING, Category(), "EmcpClient %s: message info error in message from %s.",
                CsEmcpClientId(c), peer);
        ZetCsEmcpMessageDestruct(&m);
        return;
    }
    // Points into the parsed document, as version and sender do, so the message has to be
    // destructed last.
    const char *from = ZetStringCStr(sender);
    const ZetCsEmcpCommandContext command{connection, messageId};
    if (!ZetCsEmcpVersionIsCompatible(version)) {
        ZET_LOG(ZET_LOG_LEVEL_WARNING, Category(),
                "EmcpClient %s: recived message with an incompatible version (%s) from %s.", CsEmcpClientId(c),
                ZetStringCStr(version), from);
        // Only a command has a sender waiting for an answer. An acknowledgement of another version
        // is dropped without completing its request, which is left to the timeout.
        if (kind == ZET_CS_EMCP_KIND_COMMAND)
            SendErrorOn(c, &command, ZetCsEmcpParserMessageErrorType_BadVersion);
        ZetCsEmcpMessageDestruct(&m);
        return;
    }
    // Outside mode 204 only the contact's own identifier may speak on its connection.
    const bool badSender = contact != nullptr && !ZetStringEqual(sender, &contact->id) &&
                           ZetCsEmcpGetCompatibilityMode() != ZET_CS_EMCP_MODE_VERSION_105;
    // Only logged here, because the outcome depends on the kind: a command is answered with
    // BadSenderId, while an acknowledgement or error is dropped before it can complete a request.
    // Without a contact there is no identifier to compare, so the flag is false.
    if (badSender)
        ZET_LOG(ZET_LOG_LEVEL_WARNING, Category(), "EmcpClient %s: message from %s had a bad sender id (%s).",
                CsEmcpClientId(c), peer, from);
    switch (kind) {
    case ZET_CS_EMCP_KIND_COMMAND: {
        ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "EmcpClient %s: %s Command received from %s.", CsEmcpClientId(c),
                CommandName(m.subkind), from);
        if (badSender) {
            SendErrorOn(c, &command, ZetCsEmcpParserMessageErrorType_BadSenderId);
            break;
        }
        // Checked before the command is processed, so a Connect over a connection that fails is
        // refused before a contact is made for it.
        if (!ZetCsEmcpClientVerifyNm(c, connection)) {
            ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(),
                    "EmcpClient %s: Security check of NorvuManager failed on command from %s, responding with "
                    "BadConnection.",
                    CsEmcpClientId(c), from);
            SendErrorOn(c, &command, ZetCsEmcpParserMessageErrorType_BadConnection);
            break;
        }
        if (contact != nullptr) {
            ProcessCommand(c, contact, &m, &command);
            break;
        }
        // The connection is new, but its sender may be known already, for instance after the
        // manager reconnected. GetContactById gives a reference, released at the end of this case.
        ZetCsContactMgrContact *known = ZetCsContactMgrGetContactById(&c->contactMgr, sender);
        if (known == nullptr) {
            ProcessCommand(c, nullptr, &m, &command);
            break;
        }
        ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "EmcpClient %s: Notification from %s on a new connection. Switching.",
                CsEmcpClientId(c), from);
        // Moves the known contact to the new connection before the command is processed, so that
        // requests the callback sends already use it. ProcessCommand gets the contact and answers
        // a repeated Connect there rather than through ConnectInward.
        if (ZetCsContactMgrContactUseConn(known, &c->contactMgr.connectionManager, connection)) {
            ProcessCommand(c, known, &m, &command);
        } else {
            ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(),
                    "EmcpClient %s: Could not switch %s to new connection, UseConnection failed, responding with "
                    "BadConnection.",
                    CsEmcpClientId(c), from);
            SendErrorOn(c, &command, ZetCsEmcpParserMessageErrorType_BadConnection);
        }
        ZetCsContactMgrContactRelease(known);
        break;
    }
    // This client sends no commands, so a response can belong to nothing. It is logged without an
    // error being sent back.
    case ZET_CS_EMCP_KIND_RESPONSE:
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(), "EmcpClient %s: recived a Response from %s. This is not allowed.",
                CsEmcpClientId(c), from);
        break;
    case ZET_CS_EMCP_KIND_NOTIFICATION:
        // Notifications go from the endpoint to the manager, never the other way. Unlike a
        // response, one is answered, with NotificationUnexpected under its own message id.
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(),
                "EmcpClient %s: recived a Notification from %s. This is not allowed.", CsEmcpClientId(c), from);
        SendErrorOn(c, &command, ZetCsEmcpParserMessageErrorType_NotificationUnexpected);
        break;
    case ZET_CS_EMCP_KIND_ACKNOWLEDGEMENT: {
        ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "EmcpClient %s: %s Acknowledgement received from %s.",
                CsEmcpClientId(c), RequestName(int32_t(m.subkind)), from);
        // Pending requests are kept per contact, so an acknowledgement on a connection without one
        // cannot be matched.
        if (contact == nullptr) {
            ZET_LOG(ZET_LOG_LEVEL_WARNING, Category(), "EmcpClient %s: acknowledgement received from unknown contact %s.",
                    CsEmcpClientId(c), from);
            break;
        }
        if (badSender)
            break;
        int32_t requestKind;
        void *request;
        // Takes the request with this message id off the contact's list and yields its kind and
        // pointer. False means none is pending under the id, so a second acknowledgement for the
        // same request is logged and ignored.
        if (!ZetCsContactMgrContactRequestComplete(contact, messageId, &requestKind, &request)) {
            ZET_LOG(ZET_LOG_LEVEL_WARNING, Category(), "EmcpClient %s: spurious acknowledgement received from %s.",
                    CsEmcpClientId(c), from);
            break;
        }
        ProcessAck(c, connection, &m, requestKind, request);
        break;
    }
    case ZET_CS_EMCP_KIND_MESSAGE_ERROR: {
        // As with acknowledgements, an error may end a request only when it comes from the contact
        // the request was sent to. Here it is dropped without its own log line.
        if (contact == nullptr || badSender)
            break;
        int32_t requestKind;
        void *request;
        if (!ZetCsContactMgrContactRequestComplete(contact, messageId, &requestKind, &request)) {
            ZET_LOG(ZET_LOG_LEVEL_WARNING, Category(), "EmcpClient %s: spurious error (%d) received from %s.",
                    CsEmcpClientId(c), int(m.subkind), from);
            break;
        }
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(),
                "EmcpClient %s: %s Acknowledgement from %s is an error (%d), signaling NoAck.", CsEmcpClientId(c),
                RequestName(requestKind), from, int(m.subkind));
        // An error in place of an acknowledgement is reported to the owner as no acknowledgement;
        // the error value itself goes only into the log.
        SignalNoAck(c, requestKind, request);
        break;
    }
    default:
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(), "EmcpClient %s: unknown message type received from %s.",
                CsEmcpClientId(c), from);
        break;
    }
    ZetCsEmcpMessageDestruct(&m);
}

// The user data is the client, passed as the last argument of NewContact in both GetSendContact
// and ConnectInward. The contact is handed on even if it is an old one; ProcessCommand sorts that
// out for commands.
void ContactMsgReceived(ZetCsContactMgrContact *contact, void *userData, ZetCsConnMgrConn *connection,
                        const uint8_t *data, ZetSizeT length) {
    auto *c = static_cast<CsEmcpClientClient *>(userData);
    ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "EmcpClient %s: message received from %s.", CsEmcpClientId(c),
            ZetStringCStr(&contact->id));
    Receive(c, contact, connection, data, length);
}

void ContactRequestTimeout(ZetCsContactMgrContact *contact, void *userData, uint32_t, int32_t requestType,
                           void *requestData) {
    auto *c = static_cast<CsEmcpClientClient *>(userData);
    // A timeout on a contact that was dropped or replaced is not signalled, so after DisconnectNm
    // the owner should not wait for this callback to return its outstanding request pointers.
    if (!IsCurrent(c, contact))
        return;
    ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "EmcpClient %s: no %s acknowledgement received from %s.", CsEmcpClientId(c),
            RequestName(requestType), ZetStringCStr(&contact->id));
    SignalNoAck(c, requestType, requestData);
}

// Receives from connections that no contact has taken over, typically a manager's first Connect.
// The null contact is what makes Receive look the sender up and ProcessCommand demand a Connect.
void CsEmcpClientMsgReceived(ZetCsContactMgr *, void *owner, ZetCsConnMgrConn *connection, const uint8_t *data,
                 ZetSizeT length) {
    auto *c = static_cast<CsEmcpClientClient *>(owner);
    ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "EmcpClient %s: message received on unassociated connection %p.",
            CsEmcpClientId(c), static_cast<void *>(connection));
    Receive(c, nullptr, connection, data, length);
}

const ZetCsContactMgrCallbacks kContactCallbacks{ContactMsgReceived, ContactRequestTimeout};

// The dispatchers call these pointers without testing them, so the constructor refuses a table
// with a gap. A callback added to the structure has to be added here too.
bool CallbacksComplete(const ZetCsEmcpClientCallbacks *cb) {
    const void *const all[] = {
        reinterpret_cast<const void *>(cb->startUpdates),   reinterpret_cast<const void *>(cb->joinConf),
        reinterpret_cast<const void *>(cb->leaveConf),      reinterpret_cast<const void *>(cb->startRing),
        reinterpret_cast<const void *>(cb->stopRing),       reinterpret_cast<const void *>(cb->startAlert),
        reinterpret_cast<const void *>(cb->stopAlert),      reinterpret_cast<const void *>(cb->endpointStatus),
        reinterpret_cast<const void *>(cb->appMsg),         reinterpret_cast<const void *>(cb->reset),
        reinterpret_cast<const void *>(cb->joinAck),        reinterpret_cast<const void *>(cb->exitAck),
        reinterpret_cast<const void *>(cb->heartbeatAck),   reinterpret_cast<const void *>(cb->endpointChangedAck),
        reinterpret_cast<const void *>(cb->appEventAck),    reinterpret_cast<const void *>(cb->connCheckAck),
        reinterpret_cast<const void *>(cb->connect)};
    for (const void *p : all)
        if (p == nullptr)
            return false;
    return true;
}

} // namespace

// Cuts at the last colon: "manager:3998" has it at index 7, so the first seven characters,
// "manager", remain. An address without a colon is taken whole. VerifyNm compares the result with
// the certificate.
ZetBool ZetCsEmcpClientHostNameOf(const ZetString *address, ZetString *hostName) {
    const std::string_view text(ZetStringCStr(address), ZetStringLength(address));
    const ZetSizeT colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return ZetStringAssign(hostName, address) != nullptr;
    return ZetStringAssignSubstring(hostName, address, 0, colon) != nullptr;
}

ZetCsEmcpClient *ZetCsEmcpClientConstruct(ZetCsEmcpClient *client, const ZetString *sysVersion,
                                          const ZetString *epId, ZetTimerManager *timerManager,
                                          uint32_t socketEngineCount, int32_t socketEnginePriority,
                                          const ZetCsConnMgrProxyInfo *proxyInfo, int32_t precedence,
                                          ZetBool enableTls, const ZetCsEmcpClientCallbacks *callbacks, void *owner) {
    // Refused before anything is built, so null needs no clean-up by the caller. epId must have
    // text, since it is the sender in every document and the name a Connect is matched against.
    if (client == nullptr || !HasText(epId) || timerManager == nullptr || socketEngineCount == 0 ||
        callbacks == nullptr || !CallbacksComplete(callbacks))
        return nullptr;
    ZetAllocator *allocator = ZetAllocatorGetDefault();
    client->allocator = allocator;
    // Both texts are copied, so the caller's strings may go away afterwards. Without a sysVersion
    // the Join reports the module's own version.
    if (ZetStringConstructCopy(&client->sysVersion, sysVersion != nullptr ? sysVersion : ZetCsEmcpGetVersion()) ==
        nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(), "EmcpClient construct failed - StringConstructCopy of sysVersion failed.");
        return nullptr;
    }
    if (ZetStringConstructCopy(&client->epId, epId) == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(), "EmcpClient construct failed - StringConstructCopy of epId failed.");
        ZetStringDestruct(&client->sysVersion);
        return nullptr;
    }
    // The owner pointer is only passed back to the callbacks; the client never frees or reads it.
    // The callback table is copied.
    client->owner = owner;
    client->callbacks = *callbacks;
    ZetMutexConstruct(&client->lock);
    int built = 0;
    bool ok = ZetStringConstructDefault(&client->nmHostName, allocator) != nullptr;
    // The increment also runs after a failed round, so built then counts the failed text: if text
    // 2 fails, built is 3, and the clean-up loop destructs only texts 0 and 1. If the host name
    // fails, no round runs and built stays 0.
    for (; ok && built < 6; ++built) {
        CsEmcpClientText *t = Texts(client, built);
        t->present = ZET_FALSE;
        ok = ZetStringConstructDefault(&t->text, allocator) != nullptr;
    }
    if (!ok) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(), "EmcpClient construct failed - StringConstructDefault failed.");
    } else if (ZetCsContactMgrConstruct(&client->contactMgr, timerManager, socketEngineCount, socketEnginePriority,
                                        proxyInfo, precedence, enableTls, &kContactCallbacks, CsEmcpClientMsgReceived,
                                        client, allocator) == nullptr) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(), "EmcpClient construct failed - ContactMgrConstruct failed.");
        ok = false;
    }
    if (!ok) {
        // The text that failed was not built; the host name is built whenever any text is.
        for (int i = 0; i < built - 1; ++i)
            ZetStringDestruct(&Texts(client, i)->text);
        if (built == 6)
            ZetStringDestruct(&Texts(client, 5)->text);
        if (built > 0)
            ZetStringDestruct(&client->nmHostName);
        ZetMutexDestruct(&client->lock);
        ZetStringDestruct(&client->epId);
        ZetStringDestruct(&client->sysVersion);
        return nullptr;
    }
    client->nextMessageId = 0;
    client->secure = ZET_FALSE;
    // Certificates are checked unless the owner turns it off, and no connection counts as verified
    // at the start.
    client->verifyCertificate = ZET_TRUE;
    client->verified = ZET_FALSE;
    client->verifiedConnection = 0;
    client->contact = nullptr;
    ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "EmcpClient %s constructed (sysVersion:%s, socketEngines:%lu, enableTls:%s).",
            CsEmcpClientId(client), ZetStringCStr(&client->sysVersion), static_cast<unsigned long>(socketEngineCount),
            enableTls ? "TRUE" : "FALSE");
    return client;
}

void ZetCsEmcpClientDestruct(ZetCsEmcpClient *client) {
    if (client == nullptr)
        return;
    // The order matters: the contact goes first, then the manager is stopped and destructed, and
    // only then the lock and strings its callbacks use. The log line comes before epId is
    // destructed because it prints it.
    ZetCsEmcpClientDisconnectNm(client);
    ZetCsContactMgrStop(&client->contactMgr);
    ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "EmcpClient %s destructed .", CsEmcpClientId(client));
    ZetCsContactMgrDestruct(&client->contactMgr);
    for (int i = 0; i < 6; ++i)
        ZetStringDestruct(&Texts(client, i)->text);
    ZetStringDestruct(&client->nmHostName);
    ZetMutexDestruct(&client->lock);
    ZetStringDestruct(&client->epId);
    ZetStringDestruct(&client->sysVersion);
}

void ZetCsEmcpClientStart(ZetCsEmcpClient *client) { ZetCsContactMgrStart(&client->contactMgr); }

// Drops the contact as well, but keeps the address and TLS texts.
void ZetCsEmcpClientStop(ZetCsEmcpClient *client) {
    ZetCsEmcpClientDisconnectNm(client);
    ZetCsContactMgrStop(&client->contactMgr);
}

ZetBool ZetCsEmcpClientChangeNmAddress(ZetCsEmcpClient *client, const ZetString *nmId, const ZetString *nmAddress) {
    if (!AddressAllowed(nmId, nmAddress))
        return ZET_FALSE;
    ZetMutexGuard locked(&client->lock);
    // Changing the address leaves a present contact alone. The new values are read when
    // GetSendContact next has to open one, so moving to another manager also takes a DisconnectNm.
    ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "EmcpClient %s: ChangeNmAddress for NM %s to %s.", CsEmcpClientId(client),
            CsEmcpClientStr(nmId), CsEmcpClientStr(nmAddress));
    const bool ok = SetNmAddress(client, nmId, nmAddress);
    // Clears the TLS texts whether or not the address was stored, so certificates from an earlier
    // secure setting are not carried over to this one.
    ClearTls(client);
    return ok ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetCsEmcpClientChangeNmAddressSecure(ZetCsEmcpClient *client, const ZetString *nmId,
                                             const ZetString *nmAddress, const ZetString *caList,
                                             const ZetString *cert, const ZetString *privateKey,
                                             const ZetString *keyPassword) {
    if (!AddressAllowed(nmId, nmAddress))
        return ZET_FALSE;
    ZetMutexGuard locked(&client->lock);
    ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "EmcpClient %s: ChangeNmAddressSecure for NM %s to %s.",
            CsEmcpClientId(client), CsEmcpClientStr(nmId), CsEmcpClientStr(nmAddress));
    bool ok = SetNmAddress(client, nmId, nmAddress);
    // Clearing the address this way also clears the TLS data. The result then tells whether the
    // clearing worked, while secure is false.
    if (!HasText(nmAddress)) {
        ClearTls(client);
        return ok ? ZET_TRUE : ZET_FALSE;
    }
    if (ok) {
        // Absent texts are stored as absent and replace earlier ones, so nothing of a former key
        // or certificate stays behind. The chain stops at the first failure.
        ok = TextSet(&client->caList, caList) && TextSet(&client->cert, cert) &&
             TextSet(&client->privateKey, privateKey) && TextSet(&client->keyPassword, keyPassword);
        if (!ok)
            ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(), "EmcpClient %s: ChangeNmAddressSecure failed - storing TLS data failed.",
                    CsEmcpClientId(client));
    }
    // Derived from the stored address, and only for a secure setting, because the certificate
    // check is its only use.
    if (ok && !ZetCsEmcpClientHostNameOf(&client->nmAddress.text, &client->nmHostName)) {
        ZET_LOG(ZET_LOG_LEVEL_ERROR, Category(),
                "EmcpClient %s: SetNmHostName failed - StringAssign of host name failed.", CsEmcpClientId(client));
        ok = false;
    }
    if (!ok) {
        // All or nothing: after any failure the address is cleared too, so the client cannot
        // connect later to the new address without the TLS data meant for it.
        SetNmAddress(client, nullptr, nullptr);
        ClearTls(client);
    }
    client->secure = ok ? ZET_TRUE : ZET_FALSE;
    return client->secure;
}

void ZetCsEmcpClientSetVerifyCertificate(ZetCsEmcpClient *client, ZetBool verify) {
    ZetMutexGuard locked(&client->lock);
    // VerifyNm reads this flag on each message, so a change applies to connections already open as
    // well.
    client->verifyCertificate = verify;
    // The current contact's reconnects follow the choice too.
    if (client->contact != nullptr)
        ZetCsContactMgrContactSetSkipServerVerification(client->contact, verify ? ZET_FALSE : ZET_TRUE);
}

void ZetCsEmcpClientDisconnectNm(ZetCsEmcpClient *client) {
    ZetCsContactMgrContact *contact;
    {
        // Taking the contact out under the lock gives it to exactly one caller; a second call
        // finds null and returns. From this moment IsCurrent rejects the old contact.
        ZetMutexGuard locked(&client->lock);
        contact = client->contact;
        client->contact = nullptr;
        if (contact != nullptr)
            ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "EmcpClient %s DisconnectNm .", CsEmcpClientId(client));
    }
    if (contact == nullptr)
        return;
    // Deleting runs without the lock, which the timeout and message callbacks take. The release
    // then gives back the client's own reference, the one stored by GetSendContact or
    // ConnectInward.
    ZetCsContactMgrDeleteContact(&client->contactMgr, contact);
    ZetCsContactMgrContactRelease(contact);
}

ZetBool ZetCsEmcpClientSendJoin(ZetCsEmcpClient *client, void *request, const ZetString *localAddress,
                                const ZetString *sessionId, const ZetString *endpointName,
                                const ZetString *locationTag, const ZetString *externalAddress,
                                uint32_t heartbeatTimeout) {
    // The captures by reference are sound because SendRequest calls the builder before it returns
    // and keeps no copy of it. The Join carries the client's sysVersion, which the builder
    // replaces in a compatibility mode. A true result means the request was handed over; the
    // answer arrives in joinAck.
    return SendRequest(client, ZET_CS_EMCP_REQUEST_JOIN, request, [&](ZetString *out, uint32_t id) {
        return ZetCsEmcpJoinNotificationConstruct(out, id, &client->epId, &client->sysVersion, localAddress, sessionId,
                                                  endpointName, locationTag, externalAddress, heartbeatTimeout);
    });
}

ZetBool ZetCsEmcpClientSendExit(ZetCsEmcpClient *client, void *request) {
    return SendRequest(client, ZET_CS_EMCP_REQUEST_EXIT, request, [&](ZetString *out, uint32_t id) {
        return ZetCsEmcpExitNotificationConstruct(out, id, &client->epId);
    });
}

ZetBool ZetCsEmcpClientSendHeartbeat(ZetCsEmcpClient *client, void *request) {
    return SendRequest(client, ZET_CS_EMCP_REQUEST_HEARTBEAT, request, [&](ZetString *out, uint32_t id) {
        return ZetCsEmcpHeartbeatNotificationConstruct(out, id, &client->epId);
    });
}

ZetBool ZetCsEmcpClientSendEndpointChanged(ZetCsEmcpClient *client, void *request, const ZetString *conferenceId,
                                           const ZetString *routerId, ZetBool ringing, uint32_t lastRing,
                                           ZetBool alerting, uint32_t lastAlert) {
    // lastRing and lastAlert are the numeric values of the parser's reason types, and 0 leaves the
    // element out.
    return SendRequest(client, ZET_CS_EMCP_REQUEST_ENDPOINT_CHANGED, request, [&](ZetString *out, uint32_t id) {
        return ZetCsEmcpEndpointChangedNotificationConstruct(out, id, &client->epId, conferenceId, routerId, ringing,
                                                             lastRing, alerting, lastAlert);
    });
}

ZetBool ZetCsEmcpClientSendAppEvent(ZetCsEmcpClient *client, void *request, const ZetDataBuffer *data) {
    return SendRequest(client, ZET_CS_EMCP_REQUEST_APP_EVENT, request, [&](ZetString *out, uint32_t id) {
        return ZetCsEmcpAppEventNotificationConstruct(out, id, &client->epId, data);
    });
}

ZetBool ZetCsEmcpClientSendConnCheck(ZetCsEmcpClient *client, void *request) {
    // In mode 204 the builder returns null, so this yields false and connCheckAck is not called.
    return SendRequest(client, ZET_CS_EMCP_REQUEST_CONN_CHECK, request, [&](ZetString *out, uint32_t id) {
        return ZetCsEmcpConnCheckNotificationConstruct(out, id, &client->epId);
    });
}

ZetBool ZetCsEmcpClientSendConnectResponse(ZetCsEmcpClient *client, const ZetCsEmcpCommandContext *command,
                                           ZetBool connectOk) {
    ZetString out;
    // Must not take the client's lock, since ConnectInward calls it while holding it. Like the
    // other responses it answers on the command's connection under the command's message id, not
    // through the current contact.
    return Send(command->connection,
                ZetCsEmcpConnectResponseConstruct(&out, command->messageId, &client->epId, connectOk));
}

// Defines the responses that carry nothing but a result code; the builder leaves a code of 0 out
// of the document. Those with further contents, Connect, EndpointStatus and AppMsg, are written
// out by hand. The name must match the builder's, as it is pasted into both.
#define ZET_CS_EMCP_CLIENT_RESULT_RESPONSE(Name)                                                                      \
    ZetBool ZetCsEmcpClientSend##Name##Response(ZetCsEmcpClient *client, const ZetCsEmcpCommandContext *command,    \
                                                uint32_t resultCode) {                                              \
        ZetString out;                                                                                              \
        return Send(command->connection,                                                                            \
                    ZetCsEmcp##Name##ResponseConstruct(&out, command->messageId, &client->epId, resultCode));       \
    }
ZET_CS_EMCP_CLIENT_RESULT_RESPONSE(StartUpdates)
ZET_CS_EMCP_CLIENT_RESULT_RESPONSE(JoinConf)
ZET_CS_EMCP_CLIENT_RESULT_RESPONSE(LeaveConf)
ZET_CS_EMCP_CLIENT_RESULT_RESPONSE(StartRing)
ZET_CS_EMCP_CLIENT_RESULT_RESPONSE(StopRing)
ZET_CS_EMCP_CLIENT_RESULT_RESPONSE(StartAlert)
ZET_CS_EMCP_CLIENT_RESULT_RESPONSE(StopAlert)
ZET_CS_EMCP_CLIENT_RESULT_RESPONSE(Reset)
#undef ZET_CS_EMCP_CLIENT_RESULT_RESPONSE

ZetBool ZetCsEmcpClientSendEndpointStatusResponse(ZetCsEmcpClient *client, const ZetCsEmcpCommandContext *command,
                                                  const ZetString *conferenceId, const ZetString *routerId,
                                                  ZetBool ringing, uint32_t lastRing, ZetBool alerting,
                                                  uint32_t lastAlert) {
    ZetString out;
    return Send(command->connection,
                ZetCsEmcpEndpointStatusResponseConstruct(&out, command->messageId, &client->epId, conferenceId,
                                                         routerId, ringing, lastRing, alerting, lastAlert));
}

ZetBool ZetCsEmcpClientSendAppMsgResponse(ZetCsEmcpClient *client, const ZetCsEmcpCommandContext *command,
                                          uint32_t resultCode, const ZetDataBuffer *resultData) {
    ZetString out;
    return Send(command->connection, ZetCsEmcpAppMsgResponseConstruct(&out, command->messageId, &client->epId,
                                                                      resultCode, resultData));
}

// Takes the id and connection separately instead of a command context, so an error can go to a
// connection that has no contact.
ZetBool ZetCsEmcpClientSendError(ZetCsEmcpClient *client, uint32_t error, uint32_t messageId,
                                 ZetCsConnMgrConn *connection) {
    ZetString out;
    return Send(connection, ZetCsEmcpErrorConstruct(&out, messageId, &client->epId, error));
}

ZetBool ZetCsEmcpClientVerifyNm(ZetCsEmcpClient *client, ZetCsConnMgrConn *connection) {
    ZetMutexGuard locked(&client->lock);
    // Passes at once when there is nothing to check: a plain connection has no certificate, and
    // the owner may have turned checking off.
    if (!connection->secure || !client->verifyCertificate)
        return ZET_TRUE;
    // The result is remembered for one connection id, so the certificate is not examined again for
    // each message. After connection 7 has passed, a message on connection 8 starts a new check,
    // and so would a later one on 7.
    if (client->verified && client->verifiedConnection == connection->id)
        return ZET_TRUE;
    // Reset before the check, so that a failure does not leave the former connection marked as
    // verified.
    client->verified = ZET_FALSE;
    long verifyResult = 0;
    X509 *certificate = ZetCsConnMgrConnGetPeerCertificate(connection, &verifyResult);
    const char *failure = nullptr;
    // Three conditions in order: a certificate is there, its chain was accepted (result 0), and it
    // names the host of the set address. The order matters, since the host check needs a
    // certificate.
    if (certificate == nullptr)
        failure = "EmcpClient %s: VerifyNm failed - NorvuManager provided no certificate.";
    else if (verifyResult != 0)
        failure = "EmcpClient %s: VerifyNm failed - NorvuManager provided an invalid certificate (verifyResult=%ld).";
    else if (!ZetCsTlsCertVerifyHostName(certificate, &client->nmHostName))
        failure = "EmcpClient %s: VerifyNm failed - NorvuManager host name did not verify against certificate.";
    // The certificate is released before the results are looked at, so both ways out are covered.
    if (certificate != nullptr)
        ZetCsTlsCertificateRelease(certificate);
    if (failure != nullptr) {
        // One call serves the three texts; verifyResult is printed only by the one that has a
        // place for it.
        ZET_LOG(ZET_LOG_LEVEL_WARNING, Category(), failure, CsEmcpClientId(client), verifyResult);
        return ZET_FALSE;
    }
    client->verified = ZET_TRUE;
    client->verifiedConnection = connection->id;
    ZET_LOG(ZET_LOG_LEVEL_INFO, Category(), "EmcpClient %s: VerifyNm - NorvuManager certificate verified.",
            CsEmcpClientId(client));
    return ZET_TRUE;
}
