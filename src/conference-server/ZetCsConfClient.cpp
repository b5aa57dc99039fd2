// The conference-server client. Callbacks run with no lock held; the lock is taken only
// to take a message number, to read or apply the store and to read the published cameras.
#include "conference-server/ZetCsConfClient.h"

#include <cstring>
#include <utility>

#include "Os/ZetInit.h"
#include "Os/ZetMemory.h"
#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "transport/ZetCsUtils.h"

namespace {

// Carries ConfData and ConfMsg messages between an application and a conference. Incoming text
// enters at ZetCsConfClientGenericDataReceived, which goes by protocol name: ConfData updates the
// store and reports changed tables, ConfMsg is decoded and handed to the callback for its kind.
// Outgoing ConfMsg records take a number and leave through ZetCsConfClientConfMsgSend, while a
// camera is announced through SendConfData. The two directions meet in publishedCameras: steering
// commands pass only for cameras announced before. ZetCsConfClientSetParticipantOps has to be
// called before a client is constructed, since the client copies the operations.
ZetNamedLogCategory gCsConfClientLog("ZetCsConfClient");

// The level is pasted onto ZET_LOG_LEVEL_, so callers write a bare word such as WARNING and can't
// pass a variable.
#define CONF_CLIENT_LOG(level, ...) ZET_LOG(ZET_LOG_LEVEL_##level, gCsConfClientLog.Get(), __VA_ARGS__)

// These names are used both to send and to recognise messages, so changing one changes what is
// understood from peers as well as what they receive.
constexpr const char *kConfData = "ConfData";
constexpr const char *kConfMsg = "ConfMsg";

// Shared by Initialize and Uninitialize through the counted table calls; the value 1 marks the
// initialization that also registers the log category.
int32_t gModuleCounter = 0;
// All null until set. A client constructed in that state fails, because getUri is needed to learn
// its address.
ZetCsConfClientParticipantOps gOps = {};

// Initialize and Uninitialize both walk this one table, so a module added here with its pair of
// functions is covered in both directions.
constexpr ZetInitTableEntry kCsConfClientModules[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},     {ZetOsInitialize, ZetOsUninitialize},
    {ZetCsUtilsInitialize, ZetCsUtilsUninitialize}, {ZetCsConfMsgInitialize, ZetCsConfMsgUninitialize},
    {ZetCsConfDataInitialize, ZetCsConfDataUninitialize},
};

// The strings, URIs and lists made in this code take their memory from here, so they can be
// released without noting an allocator for each.
ZetAllocator *Heap() { return ZetAllocatorGetDefault(); }

// A null sender stands for the router. The substitute name is for log lines only: callbacks
// receive the original null and can tell the router by it.
const char *SenderName(const char *sender) { return sender != nullptr ? sender : "NorvuRouter"; }

// A text the client owns for one call.
struct CsConfClientText {
    // Must stay declared before ok. Members are initialized in declaration order, and the
    // initializer of ok constructs into s; the other way round, s would be reset after it had been
    // filled.
    ZetString s{};
    // False for a null text or a failed construction. Users have to test it before they touch s,
    // and the destructor uses it to release only what was made.
    bool ok;
    explicit CsConfClientText(const char *text)
        : ok(text != nullptr && ZetStringConstructCStr(&s, text, Heap()) != nullptr) {}
    ~CsConfClientText() {
        if (ok)
            ZetStringDestruct(&s);
    }
    // A copy would hold the same string storage and release it a second time, so copying is ruled
    // out.
    CsConfClientText(const CsConfClientText &) = delete;
    CsConfClientText &operator=(const CsConfClientText &) = delete;
};

// Returns the value before the increment, under the lock, so two threads sending at once get
// different numbers. A number is used up even if the message then fails, so peers may see gaps.
uint32_t NextConfMsgNumber(ZetCsConfClient *client) {
    ZetMutexGuard guard(&client->lock);
    return client->confMsgNumber++;
}

// Whether a participant of that URI text is in the conference.
bool IsConferenceParticipant(ZetCsConfClient *client, const char *sender) {
    // Without a lookup operation nobody can be confirmed, so every named sender is turned away.
    if (client->ops.findRemoteParticipant == nullptr)
        return false;
    // A sender text that does not parse as a URI counts as not being in the conference.
    ZetUri uri;
    if (ZetUriConstructCStr(&uri, sender, Heap()) == nullptr)
        return false;
    ZetRemoteParticipant remote{};
    const bool found = client->ops.findRemoteParticipant(client->participant, &remote, &uri) != nullptr;
    // Only a successful lookup has filled remote, so only then is there something to give back.
    if (found && client->ops.releaseRemoteParticipant != nullptr)
        client->ops.releaseRemoteParticipant(&remote);
    ZetUriDestruct(&uri);
    return found;
}

// Steering a camera is for the router and the conference's participants, and only for
// a camera this client published: anybody else's command is dropped here.
bool MayControl(ZetCsConfClient *client, const char *where, const char *sender, const ZetString *cameraId) {
    // The lock covers just the list lookup. It is dropped before IsConferenceParticipant, which
    // calls out through the participant operations and must not do so with the client locked.
    bool published;
    {
        ZetMutexGuard guard(&client->lock);
        published = ZetVector_ZetStringContains(&client->publishedCameras, cameraId);
    }
    if (!published) {
        CONF_CLIENT_LOG(WARNING, "%s: Camera %s was not published by this client, ignoring command from %s.", where,
                        ZetStringCStr(cameraId), SenderName(sender));
        return false;
    }
    // The router, with its null sender, skips the membership test but not the one above: it too
    // can steer only published cameras.
    if (sender != nullptr && !IsConferenceParticipant(client, sender)) {
        CONF_CLIENT_LOG(WARNING, "%s: Sender %s is not a participant of the conference, ignoring command.", where,
                        sender);
        return false;
    }
    return true;
}

// Reads the command and the camera identifier, which every command shares, before going by
// command. The permission check comes last, just before the callback.
void ConfMsgRecvdCameraControl(ZetCsConfClient *client, const char *sender, const ZetCsConfMsgParserMessage *m) {
    constexpr const char *kWhere = "ConfClientConfMsgRecvdCameraControl";
    const char *from = SenderName(sender);
    ZetCsConfMsgParserCameraCommandType command;
    if (!ZetCsConfMsgGetCameraCommand(m, &command)) {
        CONF_CLIENT_LOG(WARNING, "%s: Invalid camera control message type (%d) received from %s, ignoring.", kWhere,
                        int(ZetCsConfMsgGetType(m)), from);
        return;
    }
    const ZetString *cameraId = nullptr;
    // The identifier is needed as a real string by MayControl and by the callbacks, so a
    // successful read that yields null is refused as well.
    if (!ZetCsConfMsgGetCameraId(m, &cameraId) || cameraId == nullptr) {
        CONF_CLIENT_LOG(WARNING, "%s: CameraId missing from control message received from %s, ignoring.", kWhere,
                        from);
        return;
    }
    const ZetCsConfClientCallbacks &cb = client->callbacks;
    switch (command) {
    case ZetCsConfMsgParserCameraCommandType_Start: {
        // Without a callback, Start ends before anything is logged or decoded; Stop and Continue
        // write their log line first.
        if (cb.cameraStartReceived == nullptr)
            return;
        CONF_CLIENT_LOG(INFO, "%s: Received Start command from %s.", kWhere, from);
        // These four start without a value and may be read only after ZetCsConfMsgGetCameraStart
        // has returned true.
        const ZetCsConfMsgParserCameraPanType *pan;
        const ZetCsConfMsgParserCameraTiltType *tilt;
        const ZetCsConfMsgParserCameraZoomType *zoom;
        const ZetCsConfMsgParserCameraFocusType *focus;
        uint32_t timeout = 0;
        if (!ZetCsConfMsgGetCameraStart(m, &pan, &tilt, &zoom, &focus, &timeout)) {
            CONF_CLIENT_LOG(WARNING, "%s: Camera Start message received from %s missing required data, ignoring.",
                            kWhere, from);
            return;
        }
        // Asked only once the message has proved complete, so a malformed Start is logged as such
        // and not as a refused sender.
        if (MayControl(client, kWhere, sender, cameraId))
            cb.cameraStartReceived(client, client->userData, sender, ZetStringCStr(cameraId), pan, tilt, zoom, focus,
                                   timeout);
        return;
    }
    case ZetCsConfMsgParserCameraCommandType_Stop:
        CONF_CLIENT_LOG(INFO, "%s: Received Stop command from %s.", kWhere, from);
        // The callback is tested first: with none set, MayControl is not run and no refusal is
        // logged.
        if (cb.cameraStopReceived != nullptr && MayControl(client, kWhere, sender, cameraId))
            cb.cameraStopReceived(client, client->userData, sender, ZetStringCStr(cameraId));
        return;
    case ZetCsConfMsgParserCameraCommandType_Continue:
        CONF_CLIENT_LOG(INFO, "%s: Received Continue command from %s.", kWhere, from);
        if (cb.cameraContinueReceived != nullptr && MayControl(client, kWhere, sender, cameraId))
            cb.cameraContinueReceived(client, client->userData, sender, ZetStringCStr(cameraId));
        return;
    // Known commands without a callback are listed one by one so that they are logged by name at
    // INFO. A value outside the enumeration falls to the default and is logged as a number at
    // WARNING.
    case ZetCsConfMsgParserCameraCommandType_SelectSource:
    case ZetCsConfMsgParserCameraCommandType_SourceSwitched:
    case ZetCsConfMsgParserCameraCommandType_StorePreset:
    case ZetCsConfMsgParserCameraCommandType_ActivatePreset:
    case ZetCsConfMsgParserCameraCommandType_Custom:
        CONF_CLIENT_LOG(INFO, "%s: Received %s command from %s, not currently supported, ignoring.", kWhere,
                        ZetCsConfMsgParserCameraCommandTypeName(command), from);
        return;
    default:
        CONF_CLIENT_LOG(WARNING, "%s: Unknown Camera Control type (%d) received from %s, ignoring.", kWhere,
                        int(command), from);
        return;
    }
}

void ConfMsgRecvdViscaControl(ZetCsConfClient *client, const char *sender, const ZetCsConfMsgParserMessage *m) {
    constexpr const char *kWhere = "ConfClientConfMsgRecvdViscaControl";
    const char *from = SenderName(sender);
    const ZetString *cameraId = nullptr;
    ZetCsConfMsgParserViscaType type;
    const ZetDataBuffer *bytes = nullptr;
    // One call yields the camera, the type and the bytes, and none of them may be used when it
    // fails.
    if (!ZetCsConfMsgGetVisca(m, &cameraId, &type, &bytes)) {
        CONF_CLIENT_LOG(WARNING, "%s: Invalid Visca control message received from %s, ignoring.", kWhere, from);
        return;
    }
    const ZetCsConfClientCallbacks &cb = client->callbacks;
    switch (type) {
    // MayControl covers commands only; a response is handed over whatever its sender and camera
    // identifier are.
    case ZetCsConfMsgParserViscaType_Response:
        CONF_CLIENT_LOG(INFO, "%s: Received Response from %s.", kWhere, from);
        if (cb.viscaResponseReceived != nullptr)
            cb.viscaResponseReceived(client, client->userData, sender, ZetStringCStr(cameraId), bytes);
        return;
    case ZetCsConfMsgParserViscaType_Command:
        CONF_CLIENT_LOG(INFO, "%s: Received Command from %s.", kWhere, from);
        // The bytes of a command can steer a camera just as Start does, so they pass the same
        // check.
        if (cb.viscaCommandReceived != nullptr && MayControl(client, kWhere, sender, cameraId))
            cb.viscaCommandReceived(client, client->userData, sender, ZetStringCStr(cameraId), bytes);
        return;
    case ZetCsConfMsgParserViscaType_Custom:
        CONF_CLIENT_LOG(INFO, "%s: Received Custom VISCA from %s, not currently supported, ignoring.", kWhere, from);
        return;
    default:
        CONF_CLIENT_LOG(WARNING, "%s: Unknown VISCA type (%d) received from %s, ignoring.", kWhere, int(type), from);
        return;
    }
}

void ConfMsgRecvdText(ZetCsConfClient *client, const char *sender, const ZetCsConfMsgParserMessage *m) {
    const ZetString *text = nullptr;
    // The flag comes from the message itself, as set by its sender, not from the way the message
    // travelled.
    ZetBool broadcast = ZET_FALSE;
    if (!ZetCsConfMsgGetText(m, &text, &broadcast)) {
        CONF_CLIENT_LOG(WARNING, "ConfClientConfMsgRecvdText: Invalid Text message received from %s, ignoring.",
                        SenderName(sender));
        return;
    }
    // Names the sender but leaves the text itself out of the log.
    CONF_CLIENT_LOG(INFO, "ConfClientConfMsgRecvdText: Received Text message from %s.", SenderName(sender));
    if (client->callbacks.textReceived != nullptr)
        client->callbacks.textReceived(client, client->userData, sender, ZetStringCStr(text), broadcast);
}

void ConfMsgRecvdMediaOff(ZetCsConfClient *client, const char *sender, const ZetCsConfMsgParserMessage *m) {
    ZetCsConfMsgParserStreamType stream;
    // The broadcast flag is read because the getter delivers it, but the callback has no parameter
    // for it.
    ZetBool off = ZET_FALSE, broadcast = ZET_FALSE;
    if (!ZetCsConfMsgGetMediaOff(m, &stream, &off, &broadcast)) {
        CONF_CLIENT_LOG(WARNING,
                        "ConfClientConfMsgRecvdMediaOff: Invalid Media Off message received from %s, ignoring.",
                        SenderName(sender));
        return;
    }
    CONF_CLIENT_LOG(INFO, "ConfClientConfMsgRecvdMediaOff: Received Media Off message (type=%d, off=%d) from %s.",
                    int(stream), int(off), SenderName(sender));
    if (client->callbacks.mediaOffReceived != nullptr)
        client->callbacks.mediaOffReceived(client, client->userData, sender, stream, off);
}

// Decodes the text once and passes the record to the handler for its kind. The handlers have no
// result: each logs its own refusals.
void ConfMsgRecvd(ZetCsConfClient *client, const char *sender, const char *text) {
    constexpr const char *kWhere = "ConfClientConfMsgRecvd";
    // text is not null here, because ZetCsConfClientGenericDataReceived has refused that case;
    // strlen relies on it.
    ZetCsConfMsgParserMessage *m = ZetCsConfMsgCreateFromXml(text, strlen(text));
    if (m == nullptr) {
        CONF_CLIENT_LOG(WARNING, "%s: Invalid ConfMsg message received, ignoring.", kWhere);
        return;
    }
    const char *from = SenderName(sender);
    const uint32_t type = ZetCsConfMsgGetType(m);
    switch (type) {
    case ZET_CS_CONF_MSG_NONE:
        CONF_CLIENT_LOG(WARNING, "%s: Empty ConfMsg received from %s, ignoring.", kWhere, from);
        break;
    case ZET_CS_CONF_MSG_CAMERA:
        CONF_CLIENT_LOG(INFO, "%s: Camera Control ConfMsg received from %s.", kWhere, from);
        ConfMsgRecvdCameraControl(client, sender, m);
        break;
    case ZET_CS_CONF_MSG_VISCA:
        CONF_CLIENT_LOG(INFO, "%s: VISCA Camera Control ConfMsg received from %s.", kWhere, from);
        ConfMsgRecvdViscaControl(client, sender, m);
        break;
    case ZET_CS_CONF_MSG_TEXT:
        CONF_CLIENT_LOG(INFO, "%s: Text ConfMsg received from %s.", kWhere, from);
        ConfMsgRecvdText(client, sender, m);
        break;
    case ZET_CS_CONF_MSG_BLOCK_MEDIA:
        // A recognised kind that is only logged; no callback exists for it on this path.
        CONF_CLIENT_LOG(INFO, "%s: BlockMedia ConfMsg received from %s, ignoring.", kWhere, from);
        break;
    case ZET_CS_CONF_MSG_MEDIA_OFF:
        CONF_CLIENT_LOG(INFO, "%s: MediaOff ConfMsg received from %s.", kWhere, from);
        ConfMsgRecvdMediaOff(client, sender, m);
        break;
    case ZET_CS_CONF_MSG_UNKNOWN:
        CONF_CLIENT_LOG(INFO, "%s: Other ConfMsg received from %s, ignoring.", kWhere, from);
        break;
    default:
        CONF_CLIENT_LOG(WARNING, "%s: Unknown ConfMsg type (%d) received from %s, ignoring.", kWhere, int(type), from);
        break;
    }
    // The single place where the record is released. The cases above must leave by break, as a
    // return would leak it, and handlers and callbacks use its content until they come back.
    ZetCsConfMsgDelete(m);
}

// One table of the result message handed to its callback, when both are there.
template <typename List, typename Callback>
void NotifyApp(ZetCsConfClient *client, const ZetCsConfDataParserMessage *result, Callback callback,
               ZetBool (*getFull)(const ZetCsConfDataParserMessage *, ZetBool *),
               ZetBool (*getList)(const ZetCsConfDataParserMessage *, List **), const char *where, const char *what) {
    ZetBool full = ZET_FALSE;
    // getFull also serves as the test whether the table is present at all. False means that the
    // result has no such table and passes silently, while a flag without a list is unexpected and
    // is logged.
    if (callback == nullptr || !getFull(result, &full))
        return;
    List *list = nullptr;
    if (!getList(result, &list) || list == nullptr) {
        CONF_CLIENT_LOG(WARNING, "%s: Update list missing, ignoring.", where);
        return;
    }
    CONF_CLIENT_LOG(INFO, "%s: %s list changed, calling app.", where, what);
    // The result is destroyed by ConfDataRecvd after the callbacks, so the list is meant for use
    // during the call; an application that needs it longer should copy it.
    callback(client, client->userData, full, list);
}

// Applies a Notify to the store under the lock, collects the changes in a second message and then
// reports them table by table with the lock released.
void ConfDataRecvd(ZetCsConfClient *client, const char *sender, const char *text) {
    constexpr const char *kWhere = "ConfClientConfDataRecvd";
    if (sender != nullptr)
        return; // only the router's tables count
    ZetCsConfDataParserMessage *m = ZetCsConfDataMessageCreateFromXml(text, strlen(text));
    if (m == nullptr) {
        CONF_CLIENT_LOG(WARNING, "%s: Invalid ConfData message received, ignoring.", kWhere);
        return;
    }
    // The parsed message has no scope guard, so each early return from here on deletes it by hand.
    if (ZetCsConfDataMessageGetType(m) != ZetCsConfDataParserMessageTypes_Notify) {
        CONF_CLIENT_LOG(WARNING, "%s: ConfData message received was not a Notify, ignoring.", kWhere);
        ZetCsConfDataMessageDelete(m);
        return;
    }
    ZetCsConfDataParserMessage result;
    // Lives on the stack and is never sent, hence the number 0. It pairs with Destruct, while the
    // parsed message came from a Create call and pairs with Delete.
    if (ZetCsConfDataMessageConstruct(&result, 0, ZetCsConfDataParserMessageTypes_Notify) == nullptr) {
        CONF_CLIENT_LOG(WARNING, "%s: ConfDataMessageConstruct failed, ignoring Notify.", kWhere);
        ZetCsConfDataMessageDelete(m);
        return;
    }
    ZetBool changed = ZET_FALSE;
    bool applied;
    {
        // The scope ends the lock right after the store is updated. A callback may then call
        // ZetCsConfClientGetCameraList, which takes the same lock.
        ZetMutexGuard guard(&client->lock);
        applied = ZetCsConfDataRecvdNotify(&client->store, m, nullptr, &result, &changed);
    }
    // The incoming message is finished with once applied, whatever the outcome; the callbacks read
    // from result.
    ZetCsConfDataMessageDelete(m);
    if (!applied) {
        CONF_CLIENT_LOG(WARNING, "%s: ConfDataRecvdNotify failed, ignoring Notify.", kWhere);
        ZetCsConfDataMessageDestruct(&result);
        return;
    }
    CONF_CLIENT_LOG(INFO, "%s update notification processed.", kWhere);
    // A Notify that changed nothing in the store calls no callback.
    if (changed) {
        const ZetCsConfClientCallbacks &cb = client->callbacks;
        // The four tables are handled independently, in the order cameras, recorders, routers,
        // participants. If the result holds only a camera table, the other three calls return
        // without a trace.
        NotifyApp(client, &result, cb.cameraListChanged, ZetCsConfDataMessageGetCameraTableFull,
                  ZetCsConfDataMessageGetCameraTable, "ConfClientConfDataCameraNotifyApp", "Camera");
        NotifyApp(client, &result, cb.recorderListChanged, ZetCsConfDataMessageGetRecorderTableFull,
                  ZetCsConfDataMessageGetRecorderTable, "ConfClientConfDataRecorderNotifyApp", "Recording");
        NotifyApp(client, &result, cb.routerListChanged, ZetCsConfDataMessageGetRouterTableFull,
                  ZetCsConfDataMessageGetRouterTable, "ConfClientConfDataRouterNotifyApp", "Router");
        NotifyApp(client, &result, cb.participantListChanged, ZetCsConfDataMessageGetParticipantTableFull,
                  ZetCsConfDataMessageGetParticipantTable, "ConfClientConfDataParticipantNotifyApp", "Participant");
    }
    ZetCsConfDataMessageDestruct(&result);
}

// The flag word of a control text: a word that begins "Camera" or "Visca" sets its bit,
// any other word every bit but those two.
uint32_t ParseControl(const char *text) {
    uint32_t flags = 0;
    for (const char *p = text; *p != '\0';) {
        // Spaces are passed over one at a time, so leading, trailing and doubled ones add no word.
        if (*p == ' ') {
            ++p;
            continue;
        }
        // The length of the word up to the next space or the end of the text. It is at least 1
        // here, since the end and a space have been dealt with above.
        const size_t n = strcspn(p, " ");
        // Compares just the word's own length, so a shortened word counts too: "Cam" has n 3 and
        // equals the first three letters of "Camera". "Cameras" has n 7, is too long for either
        // name and sets the OTHER bits. "Camera Visca" gives both named bits.
        if (n <= 6 && strncmp("Camera", p, n) == 0)
            flags |= ZET_CS_CONF_CLIENT_CONTROL_CAMERA;
        else if (n <= 5 && strncmp("Visca", p, n) == 0)
            flags |= ZET_CS_CONF_CLIENT_CONTROL_VISCA;
        else
            flags |= ZET_CS_CONF_CLIENT_CONTROL_OTHER;
        p += n;
    }
    return flags;
}

// The reverse of ParseControl. On true the caller has to destroy text; on false it has already
// been destroyed or was never made.
bool ControlText(ZetString *text, uint32_t flags) {
    if (ZetStringConstructDefault(text, Heap()) == nullptr)
        return false;
    bool ok = true;
    // No flags leave the text empty, which ParseControl reads back as 0.
    if (flags != 0) {
        if (flags & ZET_CS_CONF_CLIENT_CONTROL_CAMERA)
            ok = ok && ZetCsConfDataStringAppendWord(text, "Camera");
        if (flags & ZET_CS_CONF_CLIENT_CONTROL_VISCA)
            ok = ok && ZetCsConfDataStringAppendWord(text, "Visca");
        // "Unknown" is written only when neither named bit is set. Camera together with further
        // bits becomes just "Camera", so those further bits do not survive the trip through text.
        if ((flags & (ZET_CS_CONF_CLIENT_CONTROL_CAMERA | ZET_CS_CONF_CLIENT_CONTROL_VISCA)) == 0)
            ok = ok && ZetCsConfDataStringAppendWord(text, "Unknown");
    }
    if (!ok)
        ZetStringDestruct(text);
    return ok;
}

// Writes and sends a built conference data message to everybody.
bool SendConfData(ZetCsConfClient *client, ZetCsConfDataParserMessage *message, bool full,
                  const ZetCsConfDataCameraList *list, uint32_t number) {
    // The publishing function's name is used, so the failures of this helper appear in the log
    // under the call the application made.
    constexpr const char *kWhere = "ConfClientCameraPublish";
    if (!ZetCsConfDataMessageAddCameraTable(message, full ? ZET_TRUE : ZET_FALSE, list)) {
        CONF_CLIENT_LOG(ERROR, "%s: ConfDataMessageAddCameraTable failed for message number %u.", kWhere, number);
        return false;
    }
    // Constructed by the encoder, so it is destroyed only on the path where encoding succeeded.
    ZetString text;
    if (ZetCsConfDataMessageEncodeToXml(&text, message) == nullptr) {
        CONF_CLIENT_LOG(ERROR, "%s: ConfDataMessageEncodeToXml failed for message number %u.", kWhere, number);
        return false;
    }
    // The null recipient addresses everybody. The operation reports success with 0, and a missing
    // operation counts as not sent.
    const bool sent = client->ops.sendGenericData != nullptr &&
                      client->ops.sendGenericData(client->participant, nullptr, kConfData, ZetStringCStr(&text)) == 0;
    ZetStringDestruct(&text);
    if (!sent)
        CONF_CLIENT_LOG(ERROR, "%s: LocalParticipantSendConferenceGenericData failed for message number %u.", kWhere,
                        number);
    // The message itself is left to the caller, which destroys it after success and failure alike.
    return sent;
}

} // namespace

// Copies the table, so the caller's structure may go away afterwards. Null clears it. Clients that
// already exist keep the operations they were constructed with.
void ZetCsConfClientSetParticipantOps(const ZetCsConfClientParticipantOps *ops) {
    gOps = ops != nullptr ? *ops : ZetCsConfClientParticipantOps{};
}

ZetBool ZetCsConfClientInitialize(void) {
    if (!ZetInitTableInitializeCounted(kCsConfClientModules,
                                       sizeof kCsConfClientModules / sizeof kCsConfClientModules[0], &gModuleCounter))
        return ZET_FALSE;
    // Only the first initialization registers the category; when the count is already 2 or more it
    // is in place.
    if (gModuleCounter == 1 &&
        ZetLogRegisterCategory("ZetCsConfClient", "Conference Client") == ZET_LOG_CATEGORY_INVALID) {
        // Takes back the count just gained, so that the caller, who sees false, owes no
        // Uninitialize.
        ZetCsConfClientUninitialize();
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Takes back one successful Initialize; the two have to be called in equal numbers.
void ZetCsConfClientUninitialize(void) {
    ZetInitTableUninitializeCounted(kCsConfClientModules, sizeof kCsConfClientModules / sizeof kCsConfClientModules[0],
                                    &gModuleCounter);
}

// Takes the user part of the address, or the host when there is no user, as the identifier that
// published cameras carry. The caller owns altId on success and has nothing to destroy on null.
ZetString *ZetCsRouterConstructAltIdFromUri(ZetString *altId, const ZetUri *uri) {
    if (altId == nullptr || uri == nullptr)
        return nullptr;
    if (ZetStringLength(&uri->host) == 0) {
        CONF_CLIENT_LOG(ERROR, "ConstructAltIdFromUri: Uri has no authority.");
        return nullptr;
    }
    ZetString authority;
    if (ZetStringConstructDefault(&authority, Heap()) == nullptr) {
        CONF_CLIENT_LOG(FATAL, "ConstructAltIdFromUri: StringConstructDefault failed.");
        return nullptr;
    }
    ZetUriFormatUserHostPort(uri, &authority);
    const char *chars = ZetStringCStr(&authority);
    // Stops at the first colon or at sign: "room1@host:5000" gives "room1", "host:5000" gives
    // "host" and a plain "host" is taken whole.
    const size_t n = strcspn(chars, ":@");
    ZetString *made = ZetStringConstructCStrLen(altId, chars, n, Heap());
    // Released only now, because chars points into it while altId is being made.
    ZetStringDestruct(&authority);
    if (made == nullptr)
        CONF_CLIENT_LOG(FATAL, "ConstructAltIdFromUri: StringConstructDefault failed.");
    return made;
}

// Makes its parts one after another, and each failure destroys those made before it. After null
// the caller must not call Destruct, as nothing is left to release.
ZetCsConfClient *ZetCsConfClientConstruct(ZetCsConfClient *client, ZetLocalParticipant *participant,
                                          const ZetCsConfClientCallbacks *callbacks, void *userData) {
    if (client == nullptr || participant == nullptr || callbacks == nullptr)
        return nullptr;
    constexpr const char *kFailed = "ConfClientConstruct construct failed -";
    // One snapshot serves the URI lookup here and is the one stored in the client below.
    const ZetCsConfClientParticipantOps ops = gOps;
    // The URI text and the camera identifier prefix altId both derive from this, so a participant
    // without one can't have a client.
    const ZetUri *uri = ops.getUri != nullptr ? ops.getUri(participant) : nullptr;
    if (uri == nullptr) {
        CONF_CLIENT_LOG(ERROR, "%s Local Participant does not have a URI.", kFailed);
        return nullptr;
    }
    *client = {};
    if (ZetCsConfDataConstruct(&client->store) == nullptr) {
        CONF_CLIENT_LOG(ERROR, "%s ConfDataConstruct failed.", kFailed);
        return nullptr;
    }
    if (ZetStringConstructDefault(&client->participantUri, Heap()) == nullptr) {
        CONF_CLIENT_LOG(ERROR, "%s StringConstructDefault of participantUri failed.", kFailed);
        ZetCsConfDataDestruct(&client->store);
        return nullptr;
    }
    // An empty text is refused too, since it would go out as the owner's address with each
    // published camera.
    if (ZetUriToString(uri, &client->participantUri) == nullptr || ZetStringLength(&client->participantUri) == 0) {
        CONF_CLIENT_LOG(ERROR, "%s UriAsString failed.", kFailed);
        ZetStringDestruct(&client->participantUri);
        ZetCsConfDataDestruct(&client->store);
        return nullptr;
    }
    if (ZetCsRouterConstructAltIdFromUri(&client->altId, uri) == nullptr) {
        CONF_CLIENT_LOG(ERROR, "%s ConstructAltIdFromUri failed.", kFailed);
        ZetStringDestruct(&client->participantUri);
        ZetCsConfDataDestruct(&client->store);
        return nullptr;
    }
    // From here on no step reports a failure, which is why no path above has to destroy altId.
    ZetVector_ZetStringConstructDefault(&client->publishedCameras, Heap());
    ZetMutexConstruct(&client->lock);
    // Kept as a bare pointer that Destruct does not release, so the participant must outlive the
    // client. The callbacks are copied below, but userData stays the application's pointer and is
    // handed back unchanged.
    client->participant = participant;
    client->ops = ops;
    client->callbacks = *callbacks;
    client->userData = userData;
    return client;
}

// For a constructed client only, and only once. No other thread may still be in a call or callback
// of this client, since the lock goes as well.
void ZetCsConfClientDestruct(ZetCsConfClient *client) {
    if (client == nullptr)
        return;
    ZetStringDestruct(&client->altId);
    ZetStringDestruct(&client->participantUri);
    ZetCsConfDataDestruct(&client->store);
    ZetVector_ZetStringDestruct(&client->publishedCameras);
    ZetMutexDestruct(&client->lock);
}

void ZetCsConfClientGenericDataReceived(ZetCsConfClient *client, ZetLocalParticipant *participant,
                                        const char *sender, const char *protocol, const char *text,
                                        void *userValue) {
    // A null sender is let through, as it stands for the router, and a null userValue is simply
    // relayed.
    if (client == nullptr || participant == nullptr || protocol == nullptr || text == nullptr) {
        CONF_CLIENT_LOG(ERROR, "ConfClientGenericDataReceived invalid parameter.");
        return;
    }
    // The names are compared exactly, including case: "confdata" is not taken as ConfData and goes
    // to the application's callback.
    if (strcmp(protocol, kConfData) == 0) {
        ConfDataRecvd(client, sender, text);
    } else if (strcmp(protocol, kConfMsg) == 0) {
        ConfMsgRecvd(client, sender, text);
    } else if (client->callbacks.genericDataReceived != nullptr) {
        CONF_CLIENT_LOG(INFO, "ConfClientGenericDataReceived relaying to app unknown message id: %s", protocol);
        // Gets the participant and the userValue of this very call, where the other callbacks get
        // the client and the userData it was constructed with.
        client->callbacks.genericDataReceived(participant, sender, protocol, text, userValue);
    } else {
        CONF_CLIENT_LOG(INFO, "ConfClientGenericDataReceived unknown message id: %s", protocol);
    }
}

// The common way out for camera, VISCA and text messages. It encodes the record and picks the
// recipient; the record stays the caller's to destroy.
ZetBool ZetCsConfClientConfMsgSend(const ZetCsConfMsgParserMessage *message, const char *destination,
                                   ZetCsConfClient *client) {
    constexpr const char *kWhere = "ConfClientConfMsgSend";
    if (message == nullptr || client == nullptr)
        return ZET_FALSE;
    ZetString text;
    if (ZetCsConfMsgEncodeToXml(&text, message) == nullptr) {
        CONF_CLIENT_LOG(ERROR, "%s: ConfMsgEncodeToXm failed.", kWhere);
        return ZET_FALSE;
    }
    bool sent = false;
    // A null destination sends to everybody and needs no lookup.
    if (destination == nullptr) {
        sent = client->ops.sendGenericData != nullptr &&
               client->ops.sendGenericData(client->participant, nullptr, kConfMsg, ZetStringCStr(&text)) == 0;
    } else {
        // The URI and the participant are each given back only where they were obtained, the
        // participant first. The failure branches log and fall through, so the text is released at
        // the single exit below.
        ZetUri uri;
        if (ZetUriConstructCStr(&uri, destination, Heap()) == nullptr) {
            CONF_CLIENT_LOG(ERROR, "%s: Could not convert destination (%s) to uri.", kWhere, destination);
        } else {
            ZetRemoteParticipant remote{};
            // The receiver has to be in the conference at this moment; a participant who has left
            // makes the send fail.
            if (client->ops.findRemoteParticipant == nullptr ||
                client->ops.findRemoteParticipant(client->participant, &remote, &uri) == nullptr) {
                CONF_CLIENT_LOG(ERROR, "%s: Could not find destination (%s) in conference.", kWhere, destination);
            } else {
                sent = client->ops.sendGenericData != nullptr &&
                       client->ops.sendGenericData(client->participant, &remote, kConfMsg, ZetStringCStr(&text)) == 0;
                if (client->ops.releaseRemoteParticipant != nullptr)
                    client->ops.releaseRemoteParticipant(&remote);
            }
            ZetUriDestruct(&uri);
        }
    }
    ZetStringDestruct(&text);
    return sent ? ZET_TRUE : ZET_FALSE;
}

// Needs a definite destination: unlike a text, a camera command can't be sent to everybody, and
// null returns false without a log line.
ZetBool ZetCsConfClientCameraDefaultControlStart(ZetCsConfClient *client, const char *destination,
                                                 const char *cameraId, const ZetCsConfMsgParserCameraPanType *pan,
                                                 const ZetCsConfMsgParserCameraTiltType *tilt,
                                                 const ZetCsConfMsgParserCameraZoomType *zoom,
                                                 const ZetCsConfMsgParserCameraFocusType *focus, uint32_t timeout) {
    constexpr const char *kWhere = "ConfClientCameraDefaultControlStart";
    if (client == nullptr || destination == nullptr || cameraId == nullptr)
        return ZET_FALSE;
    // Taken before the record is built, so that the failure messages below can name it.
    const uint32_t number = NextConfMsgNumber(client);
    CsConfClientText id(cameraId);
    ZetCsConfMsgParserMessage message;
    // id.ok is tested first so that an unconstructed string does not reach the builder. On this
    // path the message was not made, so it is not destroyed either.
    if (!id.ok ||
        ZetCsConfMsgConstructCameraStart(&message, number, &id.s, pan, tilt, zoom, focus, timeout) == nullptr) {
        CONF_CLIENT_LOG(ERROR, "%s: ConfMsgConstructCameraStart failed for message number %u.", kWhere, number);
        return ZET_FALSE;
    }
    const ZetBool sent = ZetCsConfClientConfMsgSend(&message, destination, client);
    // Destroyed whether or not the send worked, with the outcome kept in sent.
    ZetCsConfMsgDestruct(&message);
    if (!sent)
        CONF_CLIENT_LOG(ERROR, "%s: ConfClientConfMsgSend failed for message number %u.", kWhere, number);
    return sent;
}

namespace {

// Commands and responses differ only in their type and in where, the public function's name, which
// goes into the log lines.
ZetBool SendVisca(ZetCsConfClient *client, const char *destination, const char *cameraId, const ZetDataBuffer *visca,
                  ZetCsConfMsgParserViscaType type, const char *where) {
    // A missing buffer is refused without a log line; a buffer of length zero is not singled out
    // here.
    if (client == nullptr || destination == nullptr || cameraId == nullptr || visca == nullptr)
        return ZET_FALSE;
    const uint32_t number = NextConfMsgNumber(client);
    CsConfClientText id(cameraId);
    ZetCsConfMsgParserMessage message;
    if (!id.ok || ZetCsConfMsgConstructVisca(&message, number, &id.s, type, visca) == nullptr) {
        CONF_CLIENT_LOG(ERROR, "%s: ConfMsgConstructVisca failed for message number %u.", where, number);
        return ZET_FALSE;
    }
    const ZetBool sent = ZetCsConfClientConfMsgSend(&message, destination, client);
    ZetCsConfMsgDestruct(&message);
    if (!sent)
        CONF_CLIENT_LOG(ERROR, "%s: ConfClientConfMsgSend failed for message number %u.", where, number);
    return sent;
}

} // namespace

ZetBool ZetCsConfClientCameraViscaControlCommand(ZetCsConfClient *client, const char *destination,
                                                 const char *cameraId, const ZetDataBuffer *visca) {
    // A receiver running this same client passes it on only if it has published the camera and
    // knows the sender as a participant.
    return SendVisca(client, destination, cameraId, visca, ZetCsConfMsgParserViscaType_Command,
                     "ConfClientCameraViscaControlCommand");
}

ZetBool ZetCsConfClientCameraViscaControlResponse(ZetCsConfClient *client, const char *destination,
                                                  const char *cameraId, const ZetDataBuffer *visca) {
    // A receiver running this same client hands it to viscaResponseReceived, not to the command
    // callback.
    return SendVisca(client, destination, cameraId, visca, ZetCsConfMsgParserViscaType_Response,
                     "ConfClientCameraViscaControlResponse");
}

// Here a null destination is allowed and means everybody, and an empty text is not refused.
ZetBool ZetCsConfClientTextMessageSend(ZetCsConfClient *client, const char *destination, const char *text) {
    constexpr const char *kWhere = "ConfClientTextMessageSend";
    if (client == nullptr || text == nullptr)
        return ZET_FALSE;
    const uint32_t number = NextConfMsgNumber(client);
    CsConfClientText body(text);
    ZetCsConfMsgParserMessage message;
    // The broadcast flag and the addressing both follow from the same null destination, so what
    // the receiver's callback is told agrees with how the message was sent.
    if (!body.ok || ZetCsConfMsgConstructText(&message, number, &body.s,
                                              destination == nullptr ? ZET_TRUE : ZET_FALSE) == nullptr) {
        CONF_CLIENT_LOG(ERROR, "%s: ConfMsgConstructText failed for message number %u.", kWhere, number);
        return ZET_FALSE;
    }
    const ZetBool sent = ZetCsConfClientConfMsgSend(&message, destination, client);
    ZetCsConfMsgDestruct(&message);
    if (!sent)
        CONF_CLIENT_LOG(ERROR, "%s: ConfClientConfMsgSend failed for message number %u.", kWhere, number);
    return sent;
}

// Announces one camera: the texts are prepared first, then a list with one entry, then the
// message. Only a sent announcement makes the camera open to remote commands.
ZetBool ZetCsConfClientCameraPublish(ZetCsConfClient *client, ZetBool full, const char *cameraId,
                                     const char *cameraName, const char *cameraType, uint32_t controlFlags,
                                     const char *cameraSource, uint32_t cameraStatus) {
    constexpr const char *kWhere = "ConfClientCameraPublish";
    if (client == nullptr || cameraId == nullptr || cameraName == nullptr || cameraType == nullptr ||
        cameraSource == nullptr)
        return ZET_FALSE;
    // These four release themselves on each return below, unlike control, status, list and
    // message, which need a call by hand.
    CsConfClientText id(cameraId), name(cameraName), type(cameraType), source(cameraSource);
    if (!id.ok || !name.ok || !type.ok || !source.ok)
        return ZET_FALSE;
    ZetString control;
    if (!ControlText(&control, controlFlags)) {
        CONF_CLIENT_LOG(ERROR, "%s: ConfClientCameraControlConstructString failed.", kWhere);
        return ZET_FALSE;
    }
    ZetString status;
    // On failure only control exists by now and is released; status was not made.
    if (ZetCsConfDataCameraStatusConstructString(&status, cameraStatus, Heap()) == nullptr) {
        CONF_CLIENT_LOG(ERROR, "%s: ConfDataCameraStatusConstructString failed.", kWhere);
        ZetStringDestruct(&control);
        return ZET_FALSE;
    }
    ZetCsConfDataCameraList list;
    ZetVector_ZetCsConfDataParserCameraTypeConstructDefault(&list, Heap());
    // altId and participantUri are read without the lock, which works because nothing changes them
    // between construction and destruction.
    const bool listed = ZetCsConfDataMessageCameraListAdd(&list, ZetCsConfDataParserItemType_Add, &client->altId,
                                                          &id.s, &name.s, &type.s, &control, &source.s, &status,
                                                          &client->participantUri);
    // Released before the outcome is looked at, so both paths are covered. This relies on the list
    // entry holding its own copies.
    ZetStringDestruct(&status);
    ZetStringDestruct(&control);
    if (!listed) {
        CONF_CLIENT_LOG(ERROR, "%s: ConfDataMessageCameraListAdd failed.", kWhere);
        ZetVector_ZetCsConfDataParserCameraTypeDestruct(&list);
        return ZET_FALSE;
    }
    uint32_t number;
    {
        // ConfData messages count separately from ConfMsg messages. The number is taken only once
        // the list is ready, so a failure before this point leaves no gap.
        ZetMutexGuard guard(&client->lock);
        number = client->confDataNumber++;
    }
    CONF_CLIENT_LOG(INFO, "%s: Publishing Camera %s using message number %u.", kWhere, cameraId, number);
    ZetCsConfDataParserMessage message;
    bool sent = false;
    if (ZetCsConfDataMessageConstruct(&message, number, ZetCsConfDataParserMessageTypes_Pub) == nullptr) {
        CONF_CLIENT_LOG(ERROR, "%s: ConfDataMessageConstruct failed to create message number %u.", kWhere, number);
    } else {
        // The truth value is reduced to a plain bool. The message is destroyed right after, but
        // only in this branch, since the other one never had it.
        sent = SendConfData(client, &message, full != ZET_FALSE, &list, number);
        ZetCsConfDataMessageDestruct(&message);
    }
    ZetVector_ZetCsConfDataParserCameraTypeDestruct(&list);
    // The camera is remembered only after the announcement went out, so commands are not accepted
    // for a camera that the conference was never told of.
    if (sent) {
        ZetMutexGuard guard(&client->lock);
        // Without room to remember it, commands for this camera stay refused.
        ZetVector_ZetStringAdd(&client->publishedCameras, &id.s, ZET_TRUE);
    }
    return sent ? ZET_TRUE : ZET_FALSE;
}

ZetSizeT ZetCsConfClientGetCameraList(ZetCsConfClient *client, ZetCsConfDataCameraList *list) {
    if (client == nullptr || list == nullptr)
        return 0;
    // Held while the list is filled, so an incoming Notify can't change the camera table halfway
    // through.
    ZetMutexGuard guard(&client->lock);
    return ZetCsConfDataCameraDataGetList(&client->store.cameras, list);
}

// Reads one entry and turns its control and status texts into flag words. The index is judged by
// the list getter, whose false is passed on.
ZetBool ZetCsConfClientCameraListGet(const ZetCsConfDataCameraList *list, ZetSizeT index,
                                     ZetCsConfDataParserItemType *infoType, const ZetString **altId,
                                     const ZetString **cameraId, const ZetString **cameraName,
                                     const ZetString **cameraType, ZetBool *controlPresent, uint32_t *controlFlags,
                                     const ZetString **cameraSource, ZetBool *statusPresent,
                                     uint32_t *cameraStatus, const ZetString **participantUri) {
    // These four are written without a further test, so they are required; infoType, altId and
    // cameraId may be null.
    if (controlPresent == nullptr || controlFlags == nullptr || statusPresent == nullptr || cameraStatus == nullptr)
        return ZET_FALSE;
    ZetCsConfDataParserItemType type;
    // Control and status go through locals because the caller gets flags and not their text. A
    // missing control gives present false and flags 0, an empty one gives present true and flags
    // 0, so only the present value tells them apart.
    const ZetString *alt = nullptr, *id = nullptr, *control = nullptr, *status = nullptr;
    if (!ZetCsConfDataMessageCameraListGet(list, index, &type, &alt, &id, cameraName, cameraType, &control,
                                           cameraSource, &status, participantUri))
        return ZET_FALSE;
    // Reached only after a successful read, so on failure altId, cameraId and infoType keep what
    // the caller had in them.
    for (auto [out, value] : {std::pair{altId, alt}, {cameraId, id}})
        if (out != nullptr)
            *out = value;
    if (infoType != nullptr)
        *infoType = type;
    *controlPresent = control != nullptr ? ZET_TRUE : ZET_FALSE;
    *controlFlags = control != nullptr ? ParseControl(ZetStringCStr(control)) : 0;
    *statusPresent = status != nullptr ? ZET_TRUE : ZET_FALSE;
    *cameraStatus = ZetCsConfDataCameraStatusFromString(status);
    return ZET_TRUE;
}

void ZetCsConfClientGetRecordingState(ZetCsConfClient *client, ZetBool *recording, ZetBool *webcasting) {
    // Starting from false makes a null client report that nothing is running.
    ZetBool isRecording = ZET_FALSE, isWebcasting = ZET_FALSE;
    if (client != nullptr) {
        // Both counters are read under one lock, so the two answers belong to the same state of
        // the store.
        ZetMutexGuard guard(&client->lock);
        // Counters, not flags: with two recordings running, the end of one leaves 1, and the
        // answer stays true until the last has ended.
        isRecording = client->store.recorders.recordingCount > 0 ? ZET_TRUE : ZET_FALSE;
        isWebcasting = client->store.recorders.webcastingCount > 0 ? ZET_TRUE : ZET_FALSE;
    }
    // Each result is optional, so a caller interested in one of them passes null for the other.
    if (recording != nullptr)
        *recording = isRecording;
    if (webcasting != nullptr)
        *webcasting = isWebcasting;
}

#undef CONF_CLIENT_LOG
