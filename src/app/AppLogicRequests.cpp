// The one place requests route: `AppLogicOnGuiRequest` takes the public
// numbers and `OnGuiPrivateRequest` the private requests of the 199999
// envelope. Each row logs its receipt from the vocabulary's constant name,
// the size comes from the vocabulary's row, then the row's conditions and its
// answer, which may be a module's handler. Runs on the caller's thread with no
// lock of its own; the application objects are read under their shared lock.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <span>

#include "Os/ZetCString.h"
#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetUri.h"
#include "app/AppAlarms.h"
#include "app/AppAudioControl.h"
#include "app/AppBandwidth.h"
#include "app/AppCallObjects.h"
#include "app/AppConfigurationRequests.h"
#include "app/AppDeviceSelect.h"
#include "app/AppDeviceSelectionManager.h"
#include "app/AppFecc.h"
#include "app/AppLogCategory.h"
#include "app/AppLogSettings.h"
#include "app/AppLogic.h"
#include "app/AppLogicStatistics.h"
#include "app/AppMediaFigures.h"
#include "app/AppShare.h"
#include "app/AppSignIn.h"
#include "app/AppStrings.h"
#include "app/NorvuClient.h"
#include "app/NorvuClientEngine.h"
#include "app/NorvuClientPortalDataCache.h"
#include "app/NorvuClientVocabulary.h"
#include "appframework/ZetAppRendererAudio.h"
#include "appframework/ZetAppRendererView.h"
#include "appframework/ZetAudioDebugDialog.h"
#include "audio/ZetAudioOldAgc.h"
#include "devices/ZetAudioCapturer.h"
#include "devices/ZetVideoCapturer.h"
#include "client/ZetClientReceiver.h"
#include "client/ZetClientSender.h"
#include "client/ZetLocalParticipant.h"
#include "client/ZetLocalSource.h"
#include "client/ZetRemoteParticipant.h"
#include "transport/ZetProxyDiscovery.h"

namespace {

// The client library registers it.
ZetNamedLogCategory gEventsCategory("AppEvents");

// These short names stand for the vocabulary's result codes. `AppLogicOnGuiRequest` gives kUnknown
// for a number without a row and kWrongSize when the size rule refuses a record. Individual
// answers mostly choose between kDone and kFailed.
constexpr int32_t kDone = NORVU_CLIENT_REQUEST_RESULT_DONE;
constexpr int32_t kFailed = NORVU_CLIENT_REQUEST_RESULT_FAILED;
constexpr int32_t kWrongSize = NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE;
constexpr int32_t kUnknown = NORVU_CLIENT_REQUEST_RESULT_UNKNOWN;

// How a request's receipt is logged.
enum class Receipt : uint8_t { Debug, Info, Silent };

// The module whose own dispatcher answers a row.
enum class Module : uint8_t { None, SignIn, Audio, Configuration, Share };

using PublicAnswer = int32_t (*)(AppLogic *logic, void *record, uint32_t size);
using PrivateAnswer = void (*)(AppLogic *logic, void *data, uint32_t dataSize, uint32_t index);

// A row has either an answer or a module. The dispatcher looks at `answer` first and goes to
// `CallModule` when it is null, so a row with neither would end as kUnknown.
struct PublicRow {
    uint32_t number;
    PublicAnswer answer; // null: the module's dispatcher
    // Setting a module also switches off the size test in `AppLogicOnGuiRequest`; the module's
    // dispatcher receives record and size exactly as the caller gave them.
    Module module = Module::None;
    Receipt receipt = Receipt::Debug;
    // This decides which error wins: with it, a record of the wrong size sent outside a joined
    // call answers kFailed and not kWrongSize.
    bool joinedFirst = false;           // the state is tested before the size
    // An answer with this flag may be called with a null record or any size, since nothing was
    // tested before it.
    bool ownSize = false;               // the answer checks the size (it clears a field first)
    // Null means the refusal is not logged; the caller still gets kWrongSize.
    const char *sizeError = nullptr;    // "Parameter size is invalid!" under this name
};

// Private answers return nothing, so a caller can tell success only from what is in its record
// afterwards. There is no state flag either: an answer that needs a joined call tests that itself.
struct PrivateRow {
    uint32_t number;
    PrivateAnswer answer;
    const char *sizeError = nullptr;
};

// ---- record access: records are the caller's bytes, possibly unaligned ----

void Put32(void *record, uint32_t offset, uint32_t value) { memcpy(static_cast<uint8_t *>(record) + offset, &value, 4); }
// Copied bytewise because a cast to uint32_t* would need an aligned address. There is no bound
// here: the size rule of the row must already cover offset + 4.
uint32_t Get32(const void *record, uint32_t offset) {
    uint32_t value;
    memcpy(&value, static_cast<const uint8_t *>(record) + offset, 4);
    return value;
}
uint8_t *Bytes(void *record) { return static_cast<uint8_t *>(record); }

// A caller's text of at most `limit` bytes, cut to the field and terminated;
// never read past the caller's record.
void TakeText(char *out, uint32_t outSize, const void *text, uint32_t limit) {
    // `outSize` must be at least 1, or outSize - 1 wraps. With a limit of 128 and a 64-byte field,
    // at most 63 bytes are read and the terminator lands at index 63. An unterminated 3-byte text
    // with limit 3 gives n = 3 and is terminated at out[3].
    const size_t n = strnlen(static_cast<const char *>(text), limit < outSize - 1 ? limit : outSize - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

// A text cut to its field and terminated.
void PutText(void *record, uint32_t offset, uint32_t width, const char *text) {
    // With a width of 0 there is no room even for the terminator, so nothing is written. A null
    // text is stored as an empty one, which spares callers the test.
    if (width != 0)
        ZetStrLCpy(reinterpret_cast<char *>(Bytes(record) + offset), text != nullptr ? text : "", width);
}

// Each call loads the state anew and it can change between two calls. A function that compares it
// with several values therefore keeps one copy in a local, as `PWindowShares` does.
uint32_t AppLogicRequestsState(AppLogic *logic) { return logic->state.load(); }
bool Joined(AppLogic *logic) { return AppLogicRequestsState(logic) == APP_STATE_JOINED; }

// This is a snapshot: the shared lock is released on return. Whoever goes on to use the objects
// has to open a reader of its own and test it again, as `SetSendLimit` does.
bool ObjectsExist(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    return reader.get() != nullptr;
}

// Callers pass `reader.get()` without testing it and dereference the objects only after this has
// returned true, so the case without objects has to come out false here.
bool HasCallParticipant(ZetAppObj *o) { return AppObjCallParticipant(o) != nullptr; }

// ---- participants (N1) ----

// The call's remote participants; empty unless joined with a call participant.
class RemoteParticipants {
  public:
    explicit RemoteParticipants(AppLogic *logic) {
        // The list is constructed before the joined test because the destructor destructs it on
        // every path, also when the constructor returns early.
        ZetVector_ZetRemoteParticipantConstructDefault(&list_, logic->allocator);
        if (!Joined(logic))
            return;
        // The shared lock is held just while the list is taken over. Loops over the list
        // afterwards run without it and live on the references in the list.
        AppLogicAppObjReader reader(logic);
        ZetAppObj *o = reader.get();
        if (HasCallParticipant(o))
            ZetLocalParticipantGetRemoteParticipants(o->localParticipant, &list_);
    }
    ~RemoteParticipants() { ZetVector_ZetRemoteParticipantDestruct(&list_); }
    // A copy would share the list's storage and destruct it a second time.
    RemoteParticipants(const RemoteParticipants &) = delete;
    RemoteParticipants &operator=(const RemoteParticipants &) = delete;
    // The count is fixed for the life of this object, even if people join or leave meanwhile.
    // Every request builds a new list, so the same index may name somebody else in the next
    // request.
    uint32_t count() const { return static_cast<uint32_t>(list_.end - list_.begin); }
    // Null past the end; the list holds a reference while it lives.
    ZetRemoteParticipantImpl *at(uint32_t index) const {
        // The comparison is unsigned, so an index such as 0xFFFFFFFF from a caller's record is
        // simply past the end.
        return index < count() ? list_.begin[index].impl : nullptr;
    }

  private:
    ZetVector_ZetRemoteParticipant list_;
};

// Steps N2 and N3: up to 24 names and URIs, the count (N3: all of them), the
// renderer's two flags.
void FillParticipantList(AppLogic *logic, NorvuClientParticipantList *list, const ZetVector_ZetRemoteParticipant *ps,
                         const ZetAppObj *o, bool fullCount) {
    const uint32_t total = static_cast<uint32_t>(ps->end - ps->begin);
    // With 30 participants 24 entries are filled. The count then says 24 without `fullCount` and
    // 30 with it, so a reader of the full count must not take it as the number of filled entries.
    const uint32_t n = total < 24 ? total : 24;
    for (uint32_t i = 0; i < n; ++i) {
        // An empty entry still uses up its index and is counted; its name and URI stay as the
        // record had them.
        if (ps->begin[i].impl != nullptr)
            AppMediaFiguresParticipantTexts(ps->begin[i].impl, logic, list->name[i], sizeof list->name[i],
                                            list->uri[i], sizeof list->uri[i]);
    }
    list->count = fullCount ? total : n;
    list->rendererFlag[0] = o->preferredLayout;
    // The comparison is strict: with a limit of 9, nine shown participants give 0 and ten give 1.
    list->rendererFlag[1] = o->participantsShown > o->rendererParticipantLimit ? 1 : 0;
}

// ---- public answers ----

// Step C1: the guest's sign-in record while a guest is signed in, else the settings.
int32_t GetConnectivityInfo(AppLogic *logic, void *record, uint32_t) {
    // The answer is built in a zeroed local and copied out at the end. Fields without a source
    // therefore go out empty when there is neither a guest nor settings, and the caller's record
    // may be unaligned.
    NorvuClientRequestConnectivityInfo c{};
    AppConfiguration *settings = AppSignInConfiguration(logic);
    bool guest;
    {
        // The guest flag and the guest's fields are read in one hold of the lock, so they belong
        // to the same sign-in. The flag is kept in a local because the settings branch runs after
        // the lock has been released.
        ZetMutexGuard guard(&logic->lock);
        const NorvuClientInEventSignIn &in = logic->signIn.current;
        guest = in.guestLogin != 0;
        if (guest) {
            // The sign-in fields are bounded by their own size on reading and by the record's
            // field on writing, so a field filled to its last byte without a terminator is still
            // copied within bounds.
            TakeText(c.serverAddress, sizeof c.serverAddress, in.serverAddress, sizeof in.serverAddress);
            TakeText(c.serverPort, sizeof c.serverPort, in.serverPort, sizeof in.serverPort);
            TakeText(c.nmIdentity, sizeof c.nmIdentity, in.nmIdentity, sizeof in.nmIdentity);
            TakeText(c.userName, sizeof c.userName, in.userName, sizeof in.userName);
            TakeText(c.portalAddress, sizeof c.portalAddress, in.portalAddress, sizeof in.portalAddress);
            TakeText(c.portalVersion, sizeof c.portalVersion, in.portalVersion, sizeof in.portalVersion);
            TakeText(c.locationTag, sizeof c.locationTag, in.locationTag, sizeof in.locationTag);
            TakeText(c.clientExternalIPAddress, sizeof c.clientExternalIPAddress, in.clientExternalIPAddress,
                     sizeof in.clientExternalIPAddress);
            // For a guest this flag comes from the mirror beside the sign-in record, not from the
            // record the texts are taken from.
            c.serverSecured = logic->signIn.securedMirror != 0 ? 1 : 0;
        }
    }
    // Reached without the lock. A signed-in guest never gets values from the settings, not even
    // for fields that are empty in the sign-in record.
    if (!guest && settings != nullptr) {
        ZetStrLCpy(c.serverAddress, AppConfigurationGetServerAddress(settings), sizeof c.serverAddress);
        ZetStrLCpy(c.serverPort, AppConfigurationGetServerPort(settings), sizeof c.serverPort);
        ZetStrLCpy(c.nmIdentity, AppConfigurationGetNorvuManagerId(settings), sizeof c.nmIdentity);
        c.serverSecured = AppConfigurationGetEmcpSecured(settings) != 0 ? 1 : 0;
        ZetStrLCpy(c.userName, AppConfigurationGetUserID(settings), sizeof c.userName);
        ZetStrLCpy(c.portalAddress, AppConfigurationGetPortalAddress(settings), sizeof c.portalAddress);
        ZetStrLCpy(c.portalVersion, AppConfigurationGetPortalVersion(settings), sizeof c.portalVersion);
        ZetStrLCpy(c.locationTag, AppConfigurationGetEndPointLocationTag(settings), sizeof c.locationTag);
        ZetStrLCpy(c.clientExternalIPAddress, AppConfigurationGetClientExternalIPAddress(settings),
                   sizeof c.clientExternalIPAddress);
    }
    // The proxy is asked for in both cases, guest or settings. The type is then derived from the
    // result: any address at all gives 1, an empty one 0.
    GetCurrentNorvuRouterProxyAddress(logic, c.norvuProxyAddress, c.norvuProxyPort);
    c.proxyType = c.norvuProxyAddress[0] != '\0' ? 1 : 0;
    c.guestLogin = guest ? 1 : 0;
    memcpy(record, &c, sizeof c);
    return kDone;
}

int32_t GetSessionDisplayInfo(AppLogic *logic, void *record, uint32_t) {
    auto *info = static_cast<NorvuClientRequestSessionDisplayInfo *>(record);
    // The context is written before the joined test, so it is valid even in a kFailed answer; the
    // text is emptied in that case.
    info->sessionDisplayContext = logic->call.callKind.load();
    if (!Joined(logic)) {
        info->sessionDisplayText[0] = '\0';
        return kFailed;
    }
    // The title is guarded by the logic's lock and is copied under it, so a title being changed
    // cannot come out half old and half new.
    ZetMutexGuard guard(&logic->lock);
    TakeText(info->sessionDisplayText, sizeof info->sessionDisplayText, logic->call.callTitle,
             sizeof logic->call.callTitle);
    return kDone;
}

int32_t GetMediaInfo(AppLogic *logic, void *record, uint32_t size) {
    // Clearing comes before the size test, which is why the row has `ownSize`. A record of 10
    // bytes has those 10 bytes cleared and is then refused; a larger one loses no more than its
    // first 16.
    if (record != nullptr)
        memset(record, 0, size < 16 ? size : 16);
    if (record == nullptr || size != sizeof(NorvuClientRequestMediaInfo))
        return kWrongSize;
    AppLogicAppObjReader reader(logic);
    if (reader.get() == nullptr)
        return kFailed;
    uint32_t words[4] = {};
    // The words are copied out whatever the result is, and the result itself goes on to the caller
    // unchanged.
    const int32_t result = AppMediaFiguresMediaInfo(reader.get(), words);
    memcpy(record, words, sizeof words);
    return result;
}

// The clearing covers the whole record, so nothing of the caller's old content remains behind a
// shorter text. It relies on the size test that `AppLogicOnGuiRequest` makes before calling this.
int32_t GetEid(AppLogic *logic, void *record, uint32_t size) {
    memset(record, 0, size);
    AppLogicGetEndpointId(logic, static_cast<char *>(record), size);
    return kDone;
}

// Unlike `GetEid` this does not clear the record first: bytes behind the terminator stay as the
// caller had them.
int32_t GetPid(AppLogic *logic, void *record, uint32_t size) {
    AppLogicGetPid(logic, static_cast<char *>(record), size);
    return kDone;
}

int32_t GetSendMaxKbps(AppLogic *logic, void *record, uint32_t) {
    // The limit is kept in the statistics and not in the objects, yet the request answers kFailed
    // without them, the same as setting it does.
    if (!ObjectsExist(logic))
        return kFailed;
    // `SetSendLimit` stores the limit in bits per second, or -1 for automatic; the record speaks
    // kbps.
    Put32(record, 0, static_cast<uint32_t>(AppBandwidthLimitKbps(logic->statistics.sendLimit)));
    return kDone;
}

// Step L1: -1 automatic up to the server's maximum, else the page's limit
// within it (compared unsigned, so "no maximum" never lowers it).
void SetSendLimit(AppLogic *logic, int32_t kbps) {
    // The reader stays open for the whole function because the capturer is part of the objects.
    // Without objects nothing is changed and nothing is reported, so a caller that needs a result
    // code has to test beforehand.
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr)
        return;
    const uint32_t serverMax = static_cast<uint32_t>(logic->maxSendBandwidth);
    // Only exactly -1 means automatic. Any other negative value goes on as a large unsigned
    // number, is cut to UINT32_MAX below and so ends at the server's maximum, with automatic mode
    // off.
    if (kbps == -1) {
        logic->statistics.sendLimit = -1;
        ZetAppCapturerSetMaxVideoSendBitRate_(&o->capturer, serverMax);
        ZetAppCapturerSetAutoSendBitRate(&o->capturer, ZET_TRUE);
        return;
    }
    // In 64 bits: a page's value past 4294967 kbps must not wrap to a small limit.
    uint64_t bps = static_cast<uint64_t>(static_cast<uint32_t>(kbps)) * 1000u;
    // 4294967 kbps gives 4294967000 and still fits; 4294968 kbps gives 4294968000 and is cut to
    // 4294967295.
    if (bps > UINT32_MAX)
        bps = UINT32_MAX;
    // The page's own limit is remembered here, before the server's maximum is applied. With a
    // maximum of 2000000 and a request for 3000 kbps this keeps 3000000, while the capturer below
    // is given 2000000.
    logic->statistics.sendLimit = static_cast<int64_t>(bps);
    ZetAppCapturerSetAutoSendBitRate(&o->capturer, ZET_FALSE);
    ZetAppCapturerSetMaxVideoSendBitRate_(&o->capturer, static_cast<uint32_t>(bps) < serverMax
                                                            ? static_cast<uint32_t>(bps)
                                                            : serverMax);
}

int32_t SetSendMaxKbps(AppLogic *logic, void *record, uint32_t) {
    // Tested here just for the result code, since `SetSendLimit` returns nothing; it opens its own
    // reader and tests again.
    if (!ObjectsExist(logic))
        return kFailed;
    SetSendLimit(logic, static_cast<int32_t>(Get32(record, 0)));
    return kDone;
}

int32_t GetRecvMaxKbps(AppLogic *logic, void *record, uint32_t) {
    if (!ObjectsExist(logic))
        return kFailed;
    Put32(record, 0, static_cast<uint32_t>(GetReceiveLimitKbps(logic)));
    return kDone;
}

int32_t SetRecvMaxKbps(AppLogic *logic, void *record, uint32_t size) { return OnGuiSetRecvMaxKbps(logic, record, size); }

// 100801: the camera's own settings dialog, one at a time; 0 always.
std::atomic<bool> gCameraDialogUp{false};
int32_t SetupCamera(AppLogic *logic, void *, uint32_t) {
    // All the cases in which no dialog appears answer kDone too, so the page cannot tell them from
    // a dialog that was shown.
    if (!Joined(logic))
        return kDone;
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr)
        return kDone;
    ZetVideoCapturer *camera;
    bool hasDialog;
    {
        // The capturer's lock covers picking the camera and asking whether it has a dialog. It is
        // released before the dialog is shown, so that it is not held for as long as that call
        // lasts.
        ZetMutexGuard guard(&o->capturer.lock);
        camera = o->capturer.camera;
        hasDialog = camera != nullptr && ZetVideoCapturerHasPropertyPage(camera);
    }
    // `exchange` returns the old value, so of two concurrent requests one sees false and shows the
    // dialog while the other skips it. `hasDialog` has to be tested first: otherwise a camera
    // without a dialog would set the flag and nobody would reset it.
    if (hasDialog && !gCameraDialogUp.exchange(true)) {
        ZetVideoCapturerShowPropertyPage(camera);
        gCameraDialogUp = false;
    }
    return kDone;
}

int32_t GetPreviewMode(AppLogic *logic, void *record, uint32_t) {
    Put32(record, 0, logic->previewMode.load());
    return kDone;
}

int32_t GetMuteAudioIn(AppLogic *logic, void *record, uint32_t) {
    // The stored value goes out as it is, whereas the speaker's answer below is reduced to 0 or 1.
    // One byte is written and the rest of the record stays untouched.
    Bytes(record)[0] = logic->microphoneMuted.load();
    return kDone;
}
int32_t GetMuteAudioOut(AppLogic *logic, void *record, uint32_t) {
    Bytes(record)[0] = logic->speakerMuted.load() ? 1 : 0;
    return kDone;
}
// The user's video privacy, as in-event 502 and the background requests set it.
int32_t GetMutedVideo(AppLogic *logic, void *record, uint32_t) {
    Bytes(record)[0] = logic->videoMuted.load();
    return kDone;
}
int32_t GetMutedServerAudioIn(AppLogic *logic, void *record, uint32_t) {
    Bytes(record)[0] = logic->microphoneServerMuted.load();
    return kDone;
}

// For rows where the receipt is all there is to do. The record is not touched, so the caller reads
// back what it put in.
int32_t Nothing(AppLogic *, void *, uint32_t) { return kDone; }

// Step P1: kept in the settings, or for this run only.
int32_t SetWebProxyCredentials(AppLogic *logic, void *record, uint32_t) {
    NorvuClientRequestWebProxyCredentials c;
    // Working on a copy allows terminating the texts without changing the caller's record, which
    // may also be unaligned.
    memcpy(&c, record, sizeof c);
    // A name that fills its field completely loses its last character here; the setters below need
    // terminated text.
    c.username[sizeof c.username - 1] = '\0';
    c.password[sizeof c.password - 1] = '\0';
    AppConfiguration *settings = AppSignInConfiguration(logic);
    // Only a value of 1 saves the pair. Without settings a request to save falls back to keeping
    // it for this run.
    if (c.persist == 1 && settings != nullptr) {
        AppConfigurationSetWebProxyUsername(settings, c.username);
        AppConfigurationSetWebProxyPassword(settings, c.password);
        // The pair held for this run is replaced here as well, so one from an earlier request does
        // not stay in force beside the pair now in the settings.
        AppWpadSetWebProxyUsernamePassword("", "");
    } else {
        AppWpadSetWebProxyUsernamePassword(c.username, c.password);
    }
    memset(&c, 0, sizeof c); // the password leaves no copy behind
    return kDone;
}

int32_t GetCurrentUser(AppLogic *logic, void *record, uint32_t) {
    auto *user = static_cast<NorvuClientRequestCurrentUser *>(record);
    AppSignInGuest guest;
    // A signed-in guest takes precedence; the user ID in the settings is used only when there is
    // no guest.
    if (AppSignInGetGuest(logic, &guest)) {
        ZetStrLCpy(user->currentUserID, guest.userName, sizeof user->currentUserID);
    } else {
        AppConfiguration *settings = AppSignInConfiguration(logic);
        PutText(user->currentUserID, 0, sizeof user->currentUserID,
                settings != nullptr ? AppConfigurationGetUserID(settings) : "");
    }
    // Emptied first, so the field is a valid text in every manager status. An empty display name
    // stays empty here, whereas `PGetCurrentUser` falls back to the user name.
    user->currentUserDisplay[0] = '\0';
    if (logic->managerStatus.load() == 2) {
        ZetMutexGuard guard(&logic->lock);
        ZetStrLCpy(user->currentUserDisplay, logic->signIn.displayName, sizeof user->currentUserDisplay);
    }
    return kDone;
}

int32_t GetParticipantsLimit(AppLogic *logic, void *record, uint32_t) {
    AppSourceLimits limits;
    {
        // The source limits are guarded by the alarms' lock, not by the logic's lock. They are
        // copied as a whole so that both flags come from the same moment, and the record is
        // written after the release.
        ZetMutexGuard guard(&logic->statistics.alarms.lock);
        limits = logic->statistics.sourceLimits;
    }
    auto *out = static_cast<NorvuClientRequestParticipantsLimit *>(record);
    out->bandwidthLimited = limits.byBandwidth;
    out->cpuLimited = limits.byCpu;
    out->userLimited = 0; // the renderer reports no user limit
    return kDone;
}

int32_t GetParticipants(AppLogic *logic, void *record, uint32_t) {
    auto *list = static_cast<NorvuClientParticipantList *>(record);
    // Cleared before any test, so a kFailed answer still carries an empty list. Only the count is
    // reset; old names stay in the record.
    list->count = 0;
    if (!Joined(logic))
        return kFailed;
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr)
        return kFailed;
    // The vector is constructed and destructed by hand. A return added between the two calls would
    // leak the list and the references it holds.
    ZetVector_ZetRemoteParticipant ps;
    ZetVector_ZetRemoteParticipantConstructDefault(&ps, logic->allocator);
    if (o->localParticipant != nullptr)
        ZetLocalParticipantGetRemoteParticipants(o->localParticipant, &ps);
    // The count is limited to the entries written here, while `ShownParticipants` passes true and
    // may report more than 24.
    FillParticipantList(logic, list, &ps, o, false);
    ZetVector_ZetRemoteParticipantDestruct(&ps);
    return kDone;
}

// Step N3 into a participant list record; false when not joined or without objects.
bool ShownParticipants(AppLogic *logic, NorvuClientParticipantList *list) {
    // On false the list has not been touched, not even its count. `PGetSelectedParticipants`
    // builds on that to leave its caller's record alone.
    if (!Joined(logic))
        return false;
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr)
        return false;
    ZetVector_ZetRemoteParticipant ps;
    ZetVector_ZetRemoteParticipantConstructDefault(&ps, logic->allocator);
    ZetAppRendererGetShownParticipants(&o->renderer, &ps);
    FillParticipantList(logic, list, &ps, o, true);
    ZetVector_ZetRemoteParticipantDestruct(&ps);
    return true;
}

int32_t GetShownParticipants(AppLogic *logic, void *record, uint32_t) {
    return ShownParticipants(logic, static_cast<NorvuClientParticipantList *>(record)) ? kDone : kFailed;
}

int32_t GetInvitingUser(AppLogic *logic, void *record, uint32_t size) {
    // The inviting user is answered only while a call waits to be answered. In other states the
    // record is left as it is; the private form writes a placeholder text instead.
    if (AppLogicRequestsState(logic) != APP_STATE_ANSWERING)
        return kFailed;
    ZetMutexGuard guard(&logic->lock);
    PutText(record, 0, size, logic->call.inviteSource);
    return kDone;
}

int32_t GetRouter(AppLogic *logic, void *record, uint32_t size) {
    if (!Joined(logic))
        return kFailed;
    // Emptied before the address is parsed, so the failure below leaves a valid empty text.
    // Outside a call the record is not touched at all.
    Bytes(record)[0] = 0;
    char address[128];
    {
        // The address is copied to a local so that parsing, which uses the allocator, happens
        // without the lock.
        ZetMutexGuard guard(&logic->lock);
        ZetStrLCpy(address, logic->routerAddress, sizeof address);
    }
    ZetUri uri;
    // A null result is treated as nothing constructed, so the URI is destructed only on the path
    // where it was made.
    if (ZetUriConstructCStr(&uri, address, logic->allocator) == nullptr)
        return kFailed;
    // Only the host part of the stored address is answered; `PGetMediaServerIp` returns the
    // address in full.
    PutText(record, 0, size, ZetStringCStr(&uri.host));
    ZetUriDestruct(&uri);
    return kDone;
}

int32_t GetCallState(AppLogic *logic, void *record, uint32_t) {
    // Application state to the page's call state.
    constexpr uint32_t kCallState[] = {0, 1, 2, 3, 3, 4, 5, 3, 5, 3};
    // The table is indexed by the application state, so it depends on the order of those
    // constants: state 7, for example, becomes 3. A state past the tenth entry is answered as 0
    // until the table gets an entry for it.
    const uint32_t state = AppLogicRequestsState(logic);
    Put32(record, 0, state < std::size(kCallState) ? kCallState[state] : 0);
    return kDone;
}

int32_t StatisticsEnable(AppLogic *logic, void *, uint32_t) {
    AppStatisticsSetLogging(&logic->statistics, ZET_TRUE);
    return kDone;
}
int32_t StatisticsDisable(AppLogic *logic, void *, uint32_t) {
    AppStatisticsSetLogging(&logic->statistics, ZET_FALSE);
    return kDone;
}

// 101602: the sixteen kbps values (an estimate not yet known answers 0xFFFFFFFF).
int32_t GetBandwidthInfo(AppLogic *logic, void *record, uint32_t) {
    // The values come in groups of four by figure: available send, actual send, available receive,
    // actual receive, each for four media kinds. `PGetBandwidthInfo` regroups the same sixteen by
    // kind. The joined test is made by the row before this runs.
    int32_t values[16];
    if (!AppMediaFiguresBandwidth(logic, values))
        return kFailed;
    memcpy(record, values, sizeof values);
    return kDone;
}

// A rectangle {0, 0, width, height} at the record's start.
void PutSize(void *record, const uint32_t size[2]) {
    const uint32_t words[4] = {0, 0, size[0], size[1]};
    memcpy(record, words, sizeof words);
}

int32_t GetEncodeResolution(AppLogic *logic, void *record, uint32_t) {
    if (!ObjectsExist(logic))
        return kFailed;
    uint32_t size[2];
    AppMediaFiguresEncodeSize(logic, size);
    PutSize(record, size);
    return kDone;
}

int32_t GetFrameRateInfo(AppLogic *logic, void *record, uint32_t) {
    // The first rate is the capture rate and the second the encode rate; `PFrameRates` picks
    // single ones by that order.
    uint32_t rates[3];
    if (!AppMediaFiguresFrameRates(logic, rates))
        return kFailed;
    memcpy(record, rates, sizeof rates);
    return kDone;
}

// 101606: per queue (video normal, video retransmission, application normal,
// application retransmission) a group of four words: delay, packets, not
// written, drop level.
int32_t GetRateShaperInfo(AppLogic *logic, void *record, uint32_t) {
    {
        // The reader is closed again before the figures are asked for, so the shared lock is not
        // held across that call. A call that is joined but has no call participant answers
        // kFailed.
        AppLogicAppObjReader reader(logic);
        if (!HasCallParticipant(reader.get()))
            return kFailed;
    }
    uint32_t figures[APP_SHAPER_QUEUES][APP_SHAPER_FIGURES];
    if (!AppMediaFiguresRateShaper(logic, figures))
        return kFailed;
    // Each queue takes 16 bytes. Queue 2, for example, gets its delay at 32, packets at 36 and
    // drop level at 44, while the word at 40 keeps what the caller had there.
    for (uint32_t q = 0; q < APP_SHAPER_QUEUES; ++q) {
        Put32(record, 16 * q, figures[q][APP_SHAPER_DELAY]);
        Put32(record, 16 * q + 4, figures[q][APP_SHAPER_PACKETS]);
        Put32(record, 16 * q + 12, figures[q][APP_SHAPER_DROP_LEVEL]);
    }
    return kDone;
}

int32_t GetCpuUtilization(AppLogic *logic, void *record, uint32_t) {
    Put32(record, 0, logic->statistics.lastCpuUsage.load());
    return kDone;
}

int32_t GetNumParticipants(AppLogic *logic, void *record, uint32_t) {
    // Outside a joined call the temporary list is empty, so the answer is 0 with kDone and not a
    // failure.
    Put32(record, 0, RemoteParticipants(logic).count());
    return kDone;
}

// Step N1 for the index in word 0: the name at 5 and the result byte at 4.
int32_t GetParticipantNameAt(AppLogic *logic, void *record, uint32_t size) {
    auto *at = static_cast<NorvuClientRequestParticipantNameAt *>(record);
    // The result byte is cleared as soon as the record is long enough to contain it, even if the
    // size is then refused. The comparison is strict because a record that ends exactly at the
    // offset does not include the byte.
    if (size > offsetof(NorvuClientRequestParticipantNameAt, result))
        at->result = 0;
    if (size != sizeof *at)
        return kWrongSize;
    RemoteParticipants ps(logic);
    // An index past the end still answers kDone; only the result byte of 0 tells the caller that
    // there is no such participant.
    if (ZetRemoteParticipantImpl *p = ps.at(at->index)) {
        AppMediaFiguresParticipantTexts(p, logic, at->name, sizeof at->name, nullptr, 0);
        at->result = 1;
    }
    return kDone;
}

// 101612: names from the start index, the count at 4.
int32_t GetParticipantNameList(AppLogic *logic, void *record, uint32_t size) {
    auto *list = static_cast<NorvuClientRequestParticipantNameList *>(record);
    // A record that reaches the names holds the whole count, so the count can be reset before the
    // exact size test.
    if (size >= offsetof(NorvuClientRequestParticipantNameList, name))
        list->numberParticipants = 0;
    if (size != sizeof *list)
        return kWrongSize;
    {
        // This separates two kinds of empty answer: without a call participant it is kFailed,
        // while a call in which the start index is past the end gives kDone and a count of 0.
        AppLogicAppObjReader reader(logic);
        if (!HasCallParticipant(reader.get()))
            return kFailed;
    }
    RemoteParticipants ps(logic);
    uint32_t n = 0;
    // A page holds up to 128 names. With 200 participants, start 0 fills 128 entries and start 128
    // fills the remaining 72. The list is taken anew for each page, so somebody who leaves in
    // between shifts the indexes.
    for (uint32_t i = list->startIndex; i < ps.count() && n < 128; ++i, ++n)
        AppMediaFiguresParticipantTexts(ps.at(i), logic, list->name[n], sizeof list->name[n], nullptr, 0);
    list->numberParticipants = n;
    return kDone;
}

// Step S1: one participant's statistics entry; a URI that cannot be made
// keeps what its field held.
void FillStatistics(ZetRemoteParticipantImpl *p, AppLogic *logic, NorvuClientParticipantStatistics *e) {
    AppMediaFiguresParticipantTexts(p, logic, e->name, sizeof e->name, e->uri, sizeof e->uri);
    // The rates are looked up by the participant's URI. It is fetched again into an emptied key
    // because `e->uri` may still hold the caller's old text when no URI could be made.
    if (logic->statistics.logging) {
        char key[APP_STATISTICS_RATE_KEY];
        key[0] = '\0';
        AppMediaFiguresParticipantTexts(p, logic, nullptr, 0, key, sizeof key);
        uint32_t kbps[2];
        // When no rates are known, or statistics are not logged, both rate fields keep what the
        // record held.
        if (AppStatisticsGetRates(&logic->statistics, key, kbps)) {
            e->videoKBitsPerSecRecv = kbps[0];
            e->audioKBitsPerSecRecv = kbps[1];
        }
    }
    const AppParticipantFigures f = AppMediaFiguresParticipant(p, logic);
    // Without video the remaining fields are left alone, so old figures stay in the entry unless
    // the caller cleared it.
    if (!f.video)
        return;
    // The position in the record is an input: a 640 wide picture gives 640 when xPos is 0 and 650
    // when it is 10. The sum is made unsigned so that an extreme position wraps instead of
    // overflowing a signed integer.
    e->videoResolution.width = static_cast<int32_t>(static_cast<uint32_t>(e->videoResolution.xPos) + f.v.width);
    e->videoResolution.height = static_cast<int32_t>(static_cast<uint32_t>(e->videoResolution.yPos) + f.v.height);
    e->firs = f.v.firsSent;
    e->nacks = f.v.nacksSent;
    e->videoFrameRate = f.v.completeFrameRate;
    e->videoDecodedFrameRate = f.v.decodedFrameRate;
    e->videoDisplayedFrameRate = f.v.deliveredFrameRate;
}

// Step N4: names, URIs and per-stream figures of up to 24 participants.
int32_t GetParticipantInfo(AppLogic *logic, void *record, uint32_t) {
    {
        AppLogicAppObjReader reader(logic);
        // Without a call participant the answer is kDone and the record is not even cleared, so
        // the caller has to preset its count to recognise this case.
        if (!HasCallParticipant(reader.get()))
            return kDone;
    }
    auto *info = static_cast<NorvuClientRequestParticipantInfo *>(record);
    // Clearing gives 0 for every figure that is not filled below, be it for participants without
    // video or for rows of the table this function does not use.
    memset(info, 0, sizeof *info);
    RemoteParticipants ps(logic);
    const uint32_t n = ps.count() < 24 ? ps.count() : 24;
    for (uint32_t i = 0; i < n; ++i) {
        AppMediaFiguresParticipantTexts(ps.at(i), logic, info->name[i], sizeof info->name[i], info->uri[i],
                                        sizeof info->uri[i]);
        const AppParticipantFigures f = AppMediaFiguresParticipant(ps.at(i), logic);
        if (f.video) {
            // The first index is the figure and the second the participant: participant 2 finds
            // its width in figures[10][2] and its height in figures[11][2].
            info->figures[4][i] = f.v.completeFrameRate;
            info->figures[5][i] = f.v.decodedFrameRate;
            info->figures[6][i] = f.v.deliveredFrameRate;
            info->figures[10][i] = f.v.width;
            info->figures[11][i] = f.v.height;
            info->figures[12][i] = f.v.bytesReceived;
        }
        // Independent of the video test, so a participant with audio alone has this one figure and
        // zeros in the others.
        if (f.audio)
            info->figures[13][i] = f.a.bytesReceived;
    }
    info->count = n;
    return kDone;
}

// The outcome is given twice, as result byte and as return code, and the two agree. An index past
// the end is kFailed here, whereas `GetParticipantNameAt` answers kDone for it.
int32_t GetParticipantStatisticsAt(AppLogic *logic, void *record, uint32_t) {
    auto *at = static_cast<NorvuClientRequestParticipantStatisticsAt *>(record);
    if (!ObjectsExist(logic)) {
        at->result = 0;
        return kFailed;
    }
    RemoteParticipants ps(logic);
    ZetRemoteParticipantImpl *p = ps.at(at->index);
    at->result = p != nullptr ? 1 : 0;
    if (p == nullptr)
        return kFailed;
    // The entry is not cleared beforehand, so fields `FillStatistics` has no value for still show
    // the caller's bytes.
    FillStatistics(p, logic, &at->statistics);
    return kDone;
}

int32_t GetParticipantStatisticsList(AppLogic *logic, void *record, uint32_t size) {
    auto *list = static_cast<NorvuClientRequestParticipantStatisticsList *>(record);
    // The same scheme as in `GetParticipantNameList`: the count is reset as soon as it fits, then
    // the exact size is required, then up to 128 entries are filled from the start index.
    if (size >= offsetof(NorvuClientRequestParticipantStatisticsList, entries))
        list->count = 0;
    if (size != sizeof *list)
        return kWrongSize;
    {
        AppLogicAppObjReader reader(logic);
        if (!HasCallParticipant(reader.get()))
            return kFailed;
    }
    RemoteParticipants ps(logic);
    uint32_t n = 0;
    // Entries are not cleared. `FillStatistics` also reads the picture position from each entry,
    // so a caller that wants plain widths and heights has to zero the record first.
    for (uint32_t i = list->startIndex; i < ps.count() && n < 128; ++i, ++n)
        FillStatistics(ps.at(i), logic, &list->entries[n]);
    list->count = n;
    return kDone;
}

int32_t AppLogicRequestsGetString(AppLogic *, void *record, uint32_t) {
    auto *s = static_cast<NorvuClientRequestGetString *>(record);
    const uint16_t *text = AppStringsGet(s->stringNumber);
    // The record receives the address of the text and not its characters. The field is 64 bits
    // wide whatever the pointer size, so the pointer is widened through uintptr_t.
    s->text = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text));
    return kDone;
}

int32_t GetEndpointStatus(AppLogic *logic, void *record, uint32_t) {
    Put32(record, 0, logic->managerStatus.load());
    return kDone;
}

void SetLayoutRect(AppLogic *logic, const void *record) {
    NorvuRect r;
    // Copied out first, because the record may be unaligned and need not be read under the lock.
    memcpy(&r, record, sizeof r);
    ZetMutexGuard guard(&logic->lock);
    // The rectangle is stored as edges and not as a size: position 100, 50 with size 640 by 480
    // becomes {100, 50, 740, 530}. All four are set in one hold of the lock so that a reader under
    // it never sees a mixture. The sums are unsigned, so extreme values wrap.
    logic->videoRect[0] = r.xPos;
    logic->videoRect[1] = r.yPos;
    logic->videoRect[2] = static_cast<int32_t>(static_cast<uint32_t>(r.xPos) + static_cast<uint32_t>(r.width));
    logic->videoRect[3] = static_cast<int32_t>(static_cast<uint32_t>(r.yPos) + static_cast<uint32_t>(r.height));
}

int32_t SetLayoutRectRequest(AppLogic *logic, void *record, uint32_t) {
    SetLayoutRect(logic, record);
    return kDone;
}

int32_t SetLogLevels(AppLogic *, void *record, uint32_t size) {
    char text[sizeof(NorvuClientRequestSetLogLevelsAndCategories)];
    // The caller's text may be shorter than the full record and without a terminator, so the copy
    // is bounded by the size given and terminated here before it is logged and applied.
    TakeText(text, sizeof text, record, size);
    ZET_LOG_INFO(gEventsCategory.Get(), "setting log levels and categories to %s", text);
    NorvuClientSetLogLevelsAndCategories(text);
    return kDone;
}

// Nothing is counted: at least 16 bytes answer "not now".
int32_t GetDockCounts(AppLogic *, void *, uint32_t) { return kFailed; }

// Step B1. The remembered privacy lives for the process, as the renderer's pause does.
std::atomic<uint8_t> gPrivacyBeforeBackground{0};
int32_t SetBackground(AppLogic *logic, void *record, uint32_t size) {
    // The row leaves the size to this function; an empty record is accepted and ignored. Only the
    // first byte is ever read.
    if (record == nullptr || size == 0)
        return kDone;
    const uint8_t enter = Bytes(record)[0];
    AppConfiguration *settings = AppSignInConfiguration(logic);
    // This branch comes before the idle test, so a switch to or from the background reaches the
    // in-event handler in every application state.
    if (settings == nullptr || !AppConfigurationIsBackgroundingEnabled(settings)) {
        // Handled as the offline in-event with the same byte.
        AppLogicOnGuiEvent(NORVU_CLIENT_IN_EVENT_SET_OFFLINE, &enter, 1, logic);
        return kDone;
    }
    if (AppLogicRequestsState(logic) == APP_STATE_IDLE)
        return kDone;
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr)
        return kDone;
    if (enter == 1) {
        // The user's own choice has to be saved before privacy is forced on in the next line.
        // Entering and leaving are expected to alternate: a second enter would save the forced
        // value as the user's.
        gPrivacyBeforeBackground = logic->videoMuted.load();
        SetVideoPrivacy(logic, ZET_TRUE);
        ZetAppRendererSuspendRendering(&o->renderer);
    } else if (enter == 0) {
        // Leaving undoes the two steps. Someone whose video was private before entering stays
        // private, because the saved value is restored and not simply switched off. Byte values
        // other than 0 and 1 change nothing.
        ZetAppRendererResumeRendering(&o->renderer);
        SetVideoPrivacy(logic, gPrivacyBeforeBackground.load() ? ZET_TRUE : ZET_FALSE);
    }
    return kDone;
}

void FillAlarms(AppLogic *logic, void *record) {
    AppAlarm alarms[APP_ALARM_COUNT];
    AppAlarmsGet(&logic->statistics.alarms, alarms);
    // Two bounds apply: the array holds APP_ALARM_COUNT alarms and the record has ten slots. Alarm
    // 3, for example, sets byte 3 and the word 12 bytes into `values`. Slots past the last alarm
    // are not written.
    for (uint32_t i = 0; i < APP_ALARM_COUNT && i < 10; ++i) {
        Bytes(record)[i] = alarms[i].raised;
        Put32(record, offsetof(NorvuClientRequestAlarms, values) + 4 * i, alarms[i].level);
    }
}

int32_t GetAlarms(AppLogic *logic, void *record, uint32_t) {
    FillAlarms(logic, record);
    return kDone;
}

// Declared ahead because the public table takes its address, while the definition stands after the
// private table.
int32_t Private(AppLogic *logic, void *record, uint32_t size);

// This wrapper and the two after it just give handlers of other modules the shape the table calls;
// the result code passes through unchanged.
int32_t AppLogicRequestsFeccList(AppLogic *logic, void *record, uint32_t size) {
    return AppFeccOnGuiGetFeccListRequest(logic, record, size);
}
int32_t ConferenceInfo(AppLogic *logic, void *record, uint32_t size) {
    return AppFeccOnGuiGetGeneralConferenceInfoRequest(logic, record, size);
}
int32_t WebProxySettings(AppLogic *logic, void *record, uint32_t size) {
    return GetWebProxySettings(logic, record, size);
}

// The renderer snaps the proposed size for the windows it shows and the
// record takes the result; a renderer without windows in use leaves it.
// False without the application objects.
bool SnapResize(AppLogic *logic, void *record, int32_t edge) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr)
        return false;
    // The record is read through an aligned copy, and width and height serve both as proposal and
    // as result. Only these two are written back, so the limits and the mode in the caller's
    // record stay as given.
    NorvuClientRequestSnapResize r;
    memcpy(&r, record, sizeof r);
    ZetAppRendererSnapResize(&o->renderer, &r.width, &r.height, r.currentWidth, r.currentHeight, r.minWidth,
                             r.minHeight, r.maxWidth, r.maxHeight, edge);
    Put32(record, offsetof(NorvuClientRequestSnapResize, width), r.width);
    Put32(record, offsetof(NorvuClientRequestSnapResize, height), r.height);
    return true;
}

// 100800: the mode reaches the renderer as 0, 1 or 2.
int32_t SnapResizeRequest(AppLogic *logic, void *record, uint32_t) {
    // Modes 0 and 1 pass through and everything else becomes 2, so 7 is treated as 2.
    // `PSnapWindowResize` makes no such cut.
    const uint32_t mode = Get32(record, offsetof(NorvuClientRequestSnapResize, mode));
    return SnapResize(logic, record, mode <= 1 ? static_cast<int32_t>(mode) : 2) ? kDone : kFailed;
}

// Rows in number order; sizes are the vocabulary's.
constexpr PublicRow kAppLogicRequestsPublicRows[] = {
    {NORVU_CLIENT_REQUEST_GET_CONFIGURATION, nullptr, Module::Configuration},
    {NORVU_CLIENT_REQUEST_SET_CONFIGURATION, nullptr, Module::Configuration},
    {NORVU_CLIENT_REQUEST_GET_EID, GetEid},
    {NORVU_CLIENT_REQUEST_GET_PID, GetPid},
    {NORVU_CLIENT_REQUEST_GET_CONNECTIVITY_INFO, GetConnectivityInfo},
    {NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_IN, nullptr, Module::Audio},
    {NORVU_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN, nullptr, Module::Audio},
    {NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_OUT, nullptr, Module::Audio},
    {NORVU_CLIENT_REQUEST_SET_VOLUME_AUDIO_OUT, nullptr, Module::Audio},
    {NORVU_CLIENT_REQUEST_GET_SEND_MAX_KBPS, GetSendMaxKbps},
    {NORVU_CLIENT_REQUEST_SET_SEND_MAX_KBPS, SetSendMaxKbps},
    {NORVU_CLIENT_REQUEST_GET_RECV_MAX_KBPS, GetRecvMaxKbps},
    {NORVU_CLIENT_REQUEST_SET_RECV_MAX_KBPS, SetRecvMaxKbps},
    {NORVU_CLIENT_REQUEST_GET_WINDOW_SHARES, nullptr, Module::Share},
    {NORVU_CLIENT_REQUEST_SET_WINDOW_SHARES, nullptr, Module::Share},
    {NORVU_CLIENT_REQUEST_SET_LABEL, nullptr, Module::Share},
    {NORVU_CLIENT_REQUEST_GET_PORTAL_HISTORY, nullptr, Module::SignIn},
    {NORVU_CLIENT_REQUEST_SET_PORTAL_HISTORY, nullptr, Module::SignIn},
    {NORVU_CLIENT_REQUEST_SNAP_RESIZE, SnapResizeRequest},
    {NORVU_CLIENT_REQUEST_SETUP_CAMERA, SetupCamera},
    {NORVU_CLIENT_REQUEST_GET_PREVIEW_MODE, GetPreviewMode},
    {NORVU_CLIENT_REQUEST_GET_MUTE_AUDIO_IN, GetMuteAudioIn},
    {NORVU_CLIENT_REQUEST_GET_MUTE_AUDIO_OUT, GetMuteAudioOut},
    {NORVU_CLIENT_REQUEST_GET_MUTED_VIDEO, GetMutedVideo},
    {NORVU_CLIENT_REQUEST_GET_MUTED_SERVER_AUDIO_IN, GetMutedServerAudioIn},
    {NORVU_CLIENT_REQUEST_GET_LANGUAGE, nullptr, Module::SignIn},
    {NORVU_CLIENT_REQUEST_GET_SECURE_CONNECTION, nullptr, Module::SignIn},
    {NORVU_CLIENT_REQUEST_GET_ECHO_RECOMMENDATION, nullptr, Module::Audio},
    {NORVU_CLIENT_REQUEST_CHECK_RECOMMENDED, nullptr, Module::Audio},
    {NORVU_CLIENT_REQUEST_GET_WEB_PROXY_SETTING_VALID, WebProxySettings},
    {NORVU_CLIENT_REQUEST_IS_WEBPROXY_SKIPPED, Nothing},
    {NORVU_CLIENT_REQUEST_SET_WEBPROXY_USERNAME_PASSWORD, SetWebProxyCredentials},
    {NORVU_CLIENT_REQUEST_GET_CURRENT_USER, GetCurrentUser},
    {NORVU_CLIENT_REQUEST_GET_CURRENT_SESSION_DISPLAY_INFO, GetSessionDisplayInfo},
    {NORVU_CLIENT_REQUEST_GET_PARTICIPANTS_LIMIT, GetParticipantsLimit},
    {NORVU_CLIENT_REQUEST_GET_PARTICIPANTS, GetParticipants},
    {NORVU_CLIENT_REQUEST_GET_INVITING_USER, GetInvitingUser},
    {NORVU_CLIENT_REQUEST_GET_CURRENT_SESSION_NORVU_ROUTER, GetRouter},
    {NORVU_CLIENT_REQUEST_GET_FECC_LIST, AppLogicRequestsFeccList},
    {NORVU_CLIENT_REQUEST_GET_CONFERENCE_INFO, ConferenceInfo},
    {NORVU_CLIENT_REQUEST_GET_CALL_STATE, GetCallState},
    {101509, GetShownParticipants, Module::None, Receipt::Silent, true},
    {NORVU_CLIENT_REQUEST_STATISTICS_ENABLE, StatisticsEnable},
    {NORVU_CLIENT_REQUEST_STATISTICS_DISABLE, StatisticsDisable},
    {NORVU_CLIENT_REQUEST_GET_BANDWIDTH_INFO, GetBandwidthInfo, Module::None, Receipt::Debug, true},
    {NORVU_CLIENT_REQUEST_GET_VIDEO_ENCODE_RESOLUTION, GetEncodeResolution, Module::None, Receipt::Debug, true},
    {NORVU_CLIENT_REQUEST_GET_VIDEO_FRAME_RATE_INFO, GetFrameRateInfo, Module::None, Receipt::Debug, true},
    {NORVU_CLIENT_REQUEST_GET_MEDIA_INFO, GetMediaInfo, Module::None, Receipt::Debug, false, true},
    {NORVU_CLIENT_REQUEST_GET_RATE_SHAPER_INFO, GetRateShaperInfo, Module::None, Receipt::Debug, true},
    {NORVU_CLIENT_REQUEST_GET_CURRENT_CPU_UTIL, GetCpuUtilization},
    {NORVU_CLIENT_REQUEST_GET_PARTICIPANT_INFO, GetParticipantInfo},
    {NORVU_CLIENT_REQUEST_GET_NUM_PARTICIPANTS, GetNumParticipants},
    {NORVU_CLIENT_REQUEST_GET_PARTICIPANT_NAME_AT, GetParticipantNameAt, Module::None, Receipt::Debug, false, true},
    {NORVU_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_AT, GetParticipantStatisticsAt},
    {NORVU_CLIENT_REQUEST_GET_PARTICIPANT_NAME_LIST, GetParticipantNameList, Module::None, Receipt::Debug, false, true},
    {NORVU_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_LIST, GetParticipantStatisticsList, Module::None, Receipt::Debug,
     false, true},
    {NORVU_CLIENT_REQUEST_GET_STRING, AppLogicRequestsGetString, Module::None, Receipt::Debug, false, false,
     "OnGuiGetDisplayString"},
    {NORVU_CLIENT_REQUEST_GET_ENDPOINT_STATUS, GetEndpointStatus, Module::None, Receipt::Debug, false, false,
     "OnGuiGetEndPointStatus"},
    {NORVU_CLIENT_REQUEST_SET_LAYOUT_RECT, SetLayoutRectRequest},
    {NORVU_CLIENT_REQUEST_SET_LOG_LEVELS_AND_CATEGORIES, SetLogLevels},
    {NORVU_CLIENT_REQUEST_GET_DOCK_COUNTS, GetDockCounts},
    {NORVU_CLIENT_REQUEST_GET_WINDOWS_AND_DESKTOPS, nullptr, Module::Share},
    {NORVU_CLIENT_REQUEST_SET_BACKGROUND, SetBackground, Module::None, Receipt::Info, false, true},
    {NORVU_CLIENT_REQUEST_SET_RENDERING_MODE, nullptr, Module::Share},
    {NORVU_CLIENT_REQUEST_DO_RENDER, Nothing, Module::None, Receipt::Silent},
    {NORVU_CLIENT_REQUEST_GET_ALARMS, GetAlarms, Module::None, Receipt::Info},
    {NORVU_CLIENT_REQUEST_PRIVATE, Private, Module::None, Receipt::Silent, false, true},
};

// ---- private answers (data is null only where the row reads nothing) ----

void *Data(const NorvuClientPrivateRequest &e) { return reinterpret_cast<void *>(static_cast<uintptr_t>(e.data)); }

void PSetGuiWindow(AppLogic *logic, void *data, uint32_t, uint32_t) {
    // The window travels as eight bytes and is copied because the data may be unaligned.
    uint64_t window;
    memcpy(&window, data, sizeof window);
    SetGuiWindow(logic, window);
}
void PSetLayoutRect(AppLogic *logic, void *data, uint32_t, uint32_t) { SetLayoutRect(logic, data); }
// 300102: the mode as the page gave it.
void PSnapWindowResize(AppLogic *logic, void *data, uint32_t, uint32_t) {
    SnapResize(logic, data, static_cast<int32_t>(Get32(data, offsetof(NorvuClientRequestSnapResize, mode))));
}
// A fixed answer; nothing is measured for it.
void PGetBwStatus(AppLogic *, void *data, uint32_t, uint32_t) { Put32(data, 0, 1); }
void PGetCpu(AppLogic *logic, void *data, uint32_t, uint32_t) { Put32(data, 0, logic->statistics.lastCpuUsage.load()); }

void PGetCurrentUser(AppLogic *logic, void *data, uint32_t size, uint32_t) {
    if (data == nullptr || size == 0)
        return;
    char text[128] = "";
    // In any other manager status the answer is an empty text, not an untouched record.
    if (logic->managerStatus.load() == 2) {
        {
            // The inner block ends the lock before `AppLogicGetUserName` is called, so that
            // function is free to take it itself.
            ZetMutexGuard guard(&logic->lock);
            ZetStrLCpy(text, logic->signIn.displayName, sizeof text);
        }
        if (text[0] == '\0')
            AppLogicGetUserName(logic, text, sizeof text);
    }
    PutText(data, 0, size, text);
}

void PGetSendMaxKbps(AppLogic *logic, void *data, uint32_t size, uint32_t) {
    // The result code is dropped. On failure the public answer writes nothing, so the caller
    // recognises it by its unchanged record.
    GetSendMaxKbps(logic, data, size);
}
void PSetSendMaxKbps(AppLogic *logic, void *data, uint32_t, uint32_t) {
    SetSendLimit(logic, static_cast<int32_t>(Get32(data, 0)));
}
void PGetRecvMaxKbps(AppLogic *logic, void *data, uint32_t size, uint32_t) { GetRecvMaxKbps(logic, data, size); }
// The size handed on is a fixed 4 and not the caller's, so a larger private record is still
// treated as the one word.
void PSetRecvMaxKbps(AppLogic *logic, void *data, uint32_t, uint32_t) { OnGuiSetRecvMaxKbps(logic, data, 4); }
void PGetAlarms(AppLogic *logic, void *data, uint32_t, uint32_t) { FillAlarms(logic, data); }
void PStatisticsEnable(AppLogic *logic, void *, uint32_t, uint32_t) {
    AppStatisticsSetLogging(&logic->statistics, ZET_TRUE);
}
void PStatisticsDisable(AppLogic *logic, void *, uint32_t, uint32_t) {
    AppStatisticsSetLogging(&logic->statistics, ZET_FALSE);
}
void PGetTotalVideoResolution(AppLogic *logic, void *data, uint32_t, uint32_t) {
    // The area goes out as the four raw bytes of a float, so the caller has to read it as a float
    // and not as an integer.
    const float area = logic->statistics.receivedVideoArea.load();
    memcpy(data, &area, sizeof area);
}
void PGetNumParticipants(AppLogic *logic, void *data, uint32_t, uint32_t) {
    Put32(data, 0, RemoteParticipants(logic).count());
}
void PGetParticipantUriAt(AppLogic *logic, void *data, uint32_t size, uint32_t index) {
    RemoteParticipants ps(logic);
    // There is no result byte in this form: with an index past the end the data stays untouched,
    // and a caller should empty it beforehand to notice. The index comes from the envelope and not
    // from the data.
    if (ZetRemoteParticipantImpl *p = ps.at(index); p != nullptr && data != nullptr && size != 0)
        AppMediaFiguresParticipantTexts(p, logic, nullptr, 0, static_cast<char *>(data), size);
}
void PGetParticipantNameAt(AppLogic *logic, void *data, uint32_t size, uint32_t index) {
    RemoteParticipants ps(logic);
    if (ZetRemoteParticipantImpl *p = ps.at(index); p != nullptr && data != nullptr && size != 0)
        AppMediaFiguresParticipantTexts(p, logic, static_cast<char *>(data), size, nullptr, 0);
}
void PGetInvitingUser(AppLogic *logic, void *data, uint32_t size, uint32_t) {
    if (data == nullptr || size == 0)
        return;
    if (AppLogicRequestsState(logic) != APP_STATE_ANSWERING) {
        PutText(data, 0, size, "<None>");
        return;
    }
    ZetMutexGuard guard(&logic->lock);
    PutText(data, 0, size, logic->call.inviteSource);
}
// The renderer docks the application shares it shows in its layout.
void PGetNumDockedWindows(AppLogic *logic, void *data, uint32_t, uint32_t) {
    AppLogicAppObjReader reader(logic);
    // Without application objects the answer is 1 and not 0.
    Put32(data, 0, reader.get() != nullptr ? ZetAppRendererGetDockCount(&reader.get()->renderer) : 1);
}
void PGetMediaServerIp(AppLogic *logic, void *data, uint32_t size, uint32_t) {
    if (data == nullptr || size == 0)
        return;
    // Answered in every application state and exactly as stored, in contrast to `GetRouter`, which
    // needs a joined call and returns the host alone.
    ZetMutexGuard guard(&logic->lock);
    PutText(data, 0, size, logic->routerAddress);
}
void PGetOnCallFlag(AppLogic *logic, void *data, uint32_t, uint32_t) {
    const uint32_t state = AppLogicRequestsState(logic);
    // Every state but idle counts as being on a call, so the flag is already up while a call is
    // being joined or waits to be answered.
    Bytes(data)[0] = state != APP_STATE_IDLE ? 1 : 0;
}
uint32_t ConnectionPath(AppLogic *logic) {
    // The client, the operations table and its entry may each be null; the path is then 0, which
    // none of the comparisons in the two proxy answers matches.
    return logic->emcpClient != nullptr && logic->operations != nullptr && logic->operations->emcpGetConnectionPath
               ? logic->operations->emcpGetConnectionPath(logic->emcpClient)
               : 0;
}
void PGetUsingProxy(AppLogic *logic, void *data, uint32_t, uint32_t) {
    AppLogicAppObjReader reader(logic);
    // During a call the call's own flag decides. Otherwise the path of the connection to the
    // server is used: 2 counts only here, 3 only in `PGetWebProxyState` and 4 in both.
    if (HasCallParticipant(reader.get())) {
        Bytes(data)[0] = reader.get()->viaRelayProxy;
        return;
    }
    const uint32_t path = ConnectionPath(logic);
    Bytes(data)[0] = path == 2 || path == 4 ? 1 : 0;
}
void PGetCurrentLanguage(AppLogic *logic, void *data, uint32_t, uint32_t) {
    AppConfiguration *settings = AppSignInConfiguration(logic);
    Put32(data, 0, settings != nullptr ? AppConfigurationGetCurrentLanguage(settings) : 0);
}
void PSetCurrentLanguage(AppLogic *logic, void *data, uint32_t, uint32_t) {
    // Without settings the new language is dropped silently, and `PGetCurrentLanguage` answers 0.
    if (AppConfiguration *settings = AppSignInConfiguration(logic))
        AppConfigurationSetCurrentLanguage(settings, Get32(data, 0));
}
void PGetPortalServerAddress(AppLogic *logic, void *data, uint32_t, uint32_t) {
    // The caller's size is ignored here and 128 bytes may be written, so the size rule of this
    // number must guarantee that much room.
    AppLogicGetPortalAddress(logic, static_cast<char *>(data), 128);
}
void PGetWebProxyState(AppLogic *logic, void *data, uint32_t, uint32_t) {
    AppLogicAppObjReader reader(logic);
    if (HasCallParticipant(reader.get())) {
        Put32(data, 0, reader.get()->viaWebProxy);
        return;
    }
    const uint32_t path = ConnectionPath(logic);
    if (path == 3 || path == 4)
        Bytes(data)[0] = 1;
    else
        Put32(data, 0, 0);
}
void PShowAudioDebugWindow(AppLogic *logic, void *, uint32_t, uint32_t) { AppLogicShowAudioDebugWindow(logic); }
void PGetSignedInfo(AppLogic *logic, void *data, uint32_t, uint32_t) {
    AppConfiguration *settings = AppSignInConfiguration(logic);
    AppSignInGuest guest;
    // The guest record is fetched merely to learn whether there is one. For a guest, and without
    // settings, both bytes are 0 whatever the settings would say.
    const bool show = settings != nullptr && !AppSignInGetGuest(logic, &guest);
    Bytes(data)[0] = show && AppConfigurationGetShowDialpad(settings) ? 1 : 0;
    Bytes(data)[1] = show && AppConfigurationGetShowStartmeeting(settings) ? 1 : 0;
}
void PGetAudioEnergy(AppLogic *logic, void *data, uint32_t, uint32_t) {
    // -100 is the answer for both directions when there are no application objects. The first word
    // is the renderer's level and the second the capturer's, and the record is always written.
    int32_t energy[2] = {-100, -100};
    {
        AppLogicAppObjReader reader(logic);
        if (ZetAppObj *o = reader.get()) {
            energy[0] = ZetAppRendererGetAudioEnergy(&o->renderer);
            energy[1] = ZetAppCapturerGetAudioEnergy(&o->capturer);
        }
    }
    memcpy(data, energy, sizeof energy);
}
void PGetPortalDataCache(AppLogic *logic, void *data, uint32_t size, uint32_t) {
    // Tested here in addition to the size rule, since a rule that leaves the size unchecked would
    // also let null data through.
    if (data != nullptr && size >= sizeof(PortalDataCacheRetrieveRequest))
        PortalDataCacheRetrieveUserData(logic, static_cast<PortalDataCacheRetrieveRequest *>(data));
}
void PToggleCacheDebug(AppLogic *, void *, uint32_t, uint32_t) { PortalDataCacheToggleDebug(); }
void PGetCacheSummary(AppLogic *logic, void *data, uint32_t size, uint32_t) {
    if (data != nullptr && size >= sizeof(PortalDataCacheSummary))
        PortalDataCacheRetrieveCacheSummay(logic, static_cast<PortalDataCacheSummary *>(data));
}
void PGetEntityInfo(AppLogic *logic, void *data, uint32_t, uint32_t) {
    // The whole record is replaced in every case. Outside manager status 2 it carries the entity
    // with an empty display name.
    NorvuClientPrivateEntityInfo info{};
    AppLogicGetSelfEntityId(logic, info.entity, sizeof info.entity);
    if (logic->managerStatus.load() == 2) {
        {
            // The lock is released before the fallback below, which calls into the sign-in code.
            ZetMutexGuard guard(&logic->lock);
            ZetStrLCpy(info.displayName, logic->signIn.displayName, sizeof info.displayName);
        }
        // An empty display name falls back first to the guest's user name and then to the user ID
        // in the settings. With neither it stays empty.
        if (info.displayName[0] == '\0') {
            AppSignInGuest guest;
            AppConfiguration *settings = AppSignInConfiguration(logic);
            if (AppSignInGetGuest(logic, &guest))
                ZetStrLCpy(info.displayName, guest.userName, sizeof info.displayName);
            else if (settings != nullptr)
                ZetStrLCpy(info.displayName, AppConfigurationGetUserID(settings), sizeof info.displayName);
        }
    }
    memcpy(data, &info, sizeof info);
}
void PGetSelfAccountData(AppLogic *logic, void *data, uint32_t, uint32_t) {
    NorvuClientPrivateSelfAccountData out{};
    AppLogicGetSelfAccountData(logic, out.account, sizeof out.account);
    // Whether there is an account is judged by the data itself: one byte other than 0 is enough.
    // The loop has to run over the whole field because an account may begin with zeros.
    bool present = false;
    for (uint8_t b : out.account)
        present = present || b != 0;
    out.present = present ? 1 : 0;
    // Without an account just the first byte of the caller's data is set to 0 and the rest stays
    // as it was.
    if (present)
        memcpy(data, &out, sizeof out);
    else
        Bytes(data)[0] = 0;
}
void PGetRcEnabled(AppLogic *logic, void *data, uint32_t, uint32_t) {
    AppConfiguration *settings = AppSignInConfiguration(logic);
    Bytes(data)[0] = settings != nullptr && AppConfigurationIsRemoteControlInterfaceEnabled(settings) ? 1 : 0;
}
void PGetPlugins(AppLogic *logic, void *data, uint32_t, uint32_t) {
    NorvuClientPrivatePlugins p;
    memcpy(&p, data, sizeof p);
    char *buffer = reinterpret_cast<char *>(static_cast<uintptr_t>(p.buffer));
    // The text goes into a second buffer that the record points to. The size rule covers the
    // record and not that buffer, so its address and size are tested here and refused under the
    // same name the row uses.
    if (buffer == nullptr || p.bufferSize == 0) {
        ZetLogFormatted(ZET_LOG_LEVEL_ERROR, gEventsCategory.Get(), ZET_LOG_FILE, __LINE__, "GetNorvuClientPlugins",
                        "Parameter size is invalid!");
        return;
    }
    AppConfiguration *settings = AppSignInConfiguration(logic);
    ZetStrLCpy(buffer, settings != nullptr ? AppConfigurationGetNorvuClientPlugins(settings) : "", p.bufferSize);
}
void PGetClientVersion(AppLogic *, void *data, uint32_t, uint32_t) {
    // The room is taken from the record type and not from the caller's size, so the size rule of
    // this number has to guarantee it.
    NorvuClientGetVersionText(static_cast<char *>(data), sizeof(NorvuClientPrivateClientVersion));
}
void PSetPid(AppLogic *logic, void *data, uint32_t size, uint32_t) {
    // The caller's bytes need not be terminated, but `AppLogicSetPid` expects text that ends,
    // hence the bounded copy.
    char pid[sizeof(NorvuClientRequestPid)];
    TakeText(pid, sizeof pid, data, size);
    AppLogicSetPid(logic, pid);
}
void PSetClientLink(AppLogic *logic, void *data, uint32_t, uint32_t) { logic->clientLinkEnabled = Bytes(data)[0]; }
void PGetSelectedParticipants(AppLogic *logic, void *data, uint32_t, uint32_t) {
    // Built aside: a caller's record is written only when there is an answer.
    auto *list = static_cast<NorvuClientParticipantList *>(calloc(1, sizeof(NorvuClientParticipantList)));
    if (list == nullptr)
        return;
    // The caller's content is taken over first because the whole record is copied back later.
    // Entries that are not filled then keep the caller's bytes instead of turning into zeros.
    memcpy(list, data, sizeof *list);
    if (ShownParticipants(logic, list))
        memcpy(data, list, sizeof *list);
    free(list);
}
// The last parameter takes the place of the index but is a direction, which the two wrappers below
// set to 1 or 0. The index of the envelope is not used.
void PDevices(AppLogic *logic, void *data, uint32_t size, uint32_t get) {
    // The size must match exactly because the handlers are given the data directly as this type.
    if (data == nullptr || size != sizeof(AppDevicesWithState))
        return;
    if (get)
        OnGuiGetDevicesWithState(logic, static_cast<AppDevicesWithState *>(data));
    else
        OnGuiSetDevicesWithState(logic, static_cast<AppDevicesWithState *>(data));
}
void PGetDevices(AppLogic *logic, void *data, uint32_t size, uint32_t) { PDevices(logic, data, size, 1); }
void PSetDevices(AppLogic *logic, void *data, uint32_t size, uint32_t) { PDevices(logic, data, size, 0); }
void PConfigurationEx(AppLogic *logic, uint32_t type, void *data, uint32_t size) {
    // The configuration module takes a whole envelope, so one is put together again from the
    // parts. The original index is not passed on; the last field is 0.
    NorvuClientPrivateRequest envelope{type, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)), size, 0};
    AppConfigurationRequestsOnPrivateRequest(logic, &envelope);
}
void PGetConfigurationEx(AppLogic *logic, void *data, uint32_t size, uint32_t) {
    PConfigurationEx(logic, NORVU_CLIENT_PRIVATE_REQUEST_GET_CONFIGURATION_EX, data, size);
}
void PSetConfigurationEx(AppLogic *logic, void *data, uint32_t size, uint32_t) {
    PConfigurationEx(logic, NORVU_CLIENT_PRIVATE_REQUEST_SET_CONFIGURATION_EX, data, size);
}
// 300207 to 300210: one word of step M1, joined only.
template <uint32_t Word> void PMediaWord(AppLogic *logic, void *data, uint32_t, uint32_t) {
    if (!Joined(logic))
        return;
    AppLogicAppObjReader reader(logic);
    if (reader.get() == nullptr)
        return;
    // `Word` must be 0 to 3: the table uses 0 for I-frames, 1 for FIRs, 2 for NACKs and 3 for the
    // round trip. The result of the call below is not looked at, so a figure it did not fill is
    // reported as 0.
    uint32_t words[4] = {};
    AppMediaFiguresMediaInfo(reader.get(), words);
    Put32(data, 0, words[Word]);
}

// 300201: per media kind (video, audio, application, all) a group of four
// words: available send, available receive, actual send, actual receive.
void PGetBandwidthInfo(AppLogic *logic, void *data, uint32_t, uint32_t) {
    int32_t values[16];
    // When not joined, or without figures, the data is left untouched and no zeros are written.
    if (!Joined(logic) || !AppMediaFiguresBandwidth(logic, values))
        return;
    for (uint32_t kind = 0; kind < 4; ++kind) {
        // For audio, kind 1, the words 1, 9, 5 and 13 of the source go to bytes 16 to 31 of the
        // record.
        const int32_t group[4] = {values[kind], values[8 + kind], values[4 + kind], values[12 + kind]};
        memcpy(Bytes(data) + 16 * kind, group, sizeof group);
    }
}

// 300202 and 300204: {0, 0, width, height}, joined only.
template <void (*Read)(AppLogic *, uint32_t[2])> void PVideoSize(AppLogic *logic, void *data, uint32_t, uint32_t) {
    // Outside a joined call the record keeps the caller's content. `Read` is a template parameter,
    // so capture and encode size share this body and get a row each.
    if (!Joined(logic))
        return;
    uint32_t size[2];
    Read(logic, size);
    PutSize(data, size);
}

// 300206 (0: all three), 300203 (1: capture) and 300205 (2: encode), joined only.
template <uint32_t Which> void PFrameRates(AppLogic *logic, void *data, uint32_t, uint32_t) {
    uint32_t rates[3];
    if (!Joined(logic) || !AppMediaFiguresFrameRates(logic, rates))
        return;
    // Both branches are compiled for every `Which`. It is this test that keeps the index from
    // wrapping when `Which` is 0; for 1 and 2 it becomes 0 and 1.
    if (Which == 0)
        memcpy(data, rates, sizeof rates);
    else
        Put32(data, 0, rates[Which - 1]);
}

// 300211: the figures grouped by kind: delays in words 0 to 3, packets in 4
// to 7, drop levels in 12 to 15; words 8 to 11 are not written.
void PGetRateShaperInfo(AppLogic *logic, void *data, uint32_t, uint32_t) {
    uint32_t figures[APP_SHAPER_QUEUES][APP_SHAPER_FIGURES];
    if (!Joined(logic) || !AppMediaFiguresRateShaper(logic, figures))
        return;
    for (uint32_t q = 0; q < APP_SHAPER_QUEUES; ++q) {
        // Queue 1, for example, goes to bytes 4, 20 and 52. The public request 101606 has the same
        // figures grouped by queue, so the two layouts are not interchangeable.
        Put32(data, 4 * q, figures[q][APP_SHAPER_DELAY]);
        Put32(data, 16 + 4 * q, figures[q][APP_SHAPER_PACKETS]);
        Put32(data, 48 + 4 * q, figures[q][APP_SHAPER_DROP_LEVEL]);
    }
}

// Step W2: the shares as in W1 into the private record, then the sub-request.
void PWindowShares(AppLogic *logic, void *data, uint32_t, uint32_t type) {
    // The sub-request arrives as the envelope's index: 0 refreshes the indexes, 1 shows the share
    // named by `newIndex`, 2 steps on and ends with none, 3 steps round, 4 only finds the current
    // share again. Indexes in the record start at 1, and 0 means none.
    auto *w = static_cast<NorvuClientPrivateWindowShares *>(data);
    const uint32_t state = AppLogicRequestsState(logic);
    {
        AppLogicAppObjReader reader(logic);
        ZetAppObj *o = reader.get();
        // With no objects, or when neither joining nor joined, all three numbers become 0 and the
        // receive limit is not shared out again. The old names and URIs stay, but a count of 0
        // makes them meaningless.
        if (o == nullptr || (state != APP_STATE_JOINING && state != APP_STATE_JOINED)) {
            w->count = w->currentIndex = w->newIndex = 0;
            return;
        }
        // These copies must be made before the loop, which writes the new list into the same URI
        // slots. A share is followed by its URI because its index may change from one request to
        // the next.
        char currentUri[sizeof w->uri[0]] = "", newUri[sizeof w->uri[0]] = "", shareUri[sizeof w->shareUri];
        // An index of 0 or beyond the record leaves the text empty, and the loop never matches an
        // empty text.
        if (w->currentIndex >= 1 && w->currentIndex <= APP_WINDOW_SHARES_MAX)
            TakeText(currentUri, sizeof currentUri, w->uri[w->currentIndex], sizeof w->uri[0]);
        if (w->newIndex >= 1 && w->newIndex <= APP_WINDOW_SHARES_MAX)
            TakeText(newUri, sizeof newUri, w->uri[w->newIndex], sizeof w->uri[0]);
        TakeText(shareUri, sizeof shareUri, w->shareUri, sizeof w->shareUri);
        // Two empty texts are equal as well. With no current share and no `shareUri`, type 3
        // therefore goes ahead and starts with the first source.
        const bool sameShare = strcmp(currentUri, shareUri) == 0;
        // Where a share is to be switched, every source is hidden in the loop first, so at most
        // the one shown afterwards remains. Type 3 for a different share hides nothing.
        const bool hideAll = type == 1 || type == 2 || (type == 3 && sameShare);

        // Constructed and destructed by hand, so the cases of the switch have to leave with break;
        // a return would leak the sources.
        ZetVector_ZetRemoteSource sources;
        ZetVector_ZetRemoteSourceConstructDefault(&sources, logic->allocator);
        ZetAppRendererGetApplicationSources(&o->renderer, &sources);
        uint32_t count = static_cast<uint32_t>(sources.end - sources.begin);
        if (count > APP_WINDOW_SHARES_MAX)
            count = APP_WINDOW_SHARES_MAX; // the rest do not fit the record
        // -1 means no match. The loop does not stop at a match, so when several sources belong to
        // one participant the last of them is taken.
        int32_t current = -1, wanted = -1;
        for (uint32_t i = 0; i < count; ++i) {
            ZetRemoteSourceImpl *source = sources.begin[i].impl;
            ZetRemoteParticipantImpl *p = source != nullptr ? source->participant.impl : nullptr;
            // Emptied first because a URI that cannot be made leaves its field as it was, and an
            // old entry of the caller would then look like a current share.
            w->uri[i + 1][0] = w->name[i + 1][0] = '\0';
            if (p != nullptr)
                AppMediaFiguresParticipantTexts(p, logic, w->name[i + 1], sizeof w->name[i + 1], w->uri[i + 1],
                                                sizeof w->uri[i + 1]);
            // An entry without a URI loses its name too, as a later request could not find that
            // share again.
            if (w->uri[i + 1][0] == '\0')
                w->name[i + 1][0] = '\0';
            if (hideAll)
                ZetAppRendererSetVideoMode(&o->renderer, &sources.begin[i], 0);
            if (currentUri[0] != '\0' && strcmp(w->uri[i + 1], currentUri) == 0)
                current = static_cast<int32_t>(i);
            if (newUri[0] != '\0' && strcmp(w->uri[i + 1], newUri) == 0)
                wanted = static_cast<int32_t>(i);
        }
        w->count = count;
        // `i` counts sources from 0 and the record counts from 1, hence the plus one. Callers have
        // to make sure that `i` is below the count.
        auto show = [&](int32_t i) {
            ZetAppRendererSetVideoMode(&o->renderer, &sources.begin[i], 1);
            w->currentIndex = static_cast<uint32_t>(i) + 1;
        };
        switch (type) {
        case 0:
            // When the current share is gone both indexes stay as they came in; type 4 sets the
            // current one to 0 in that case.
            if (current >= 0)
                w->currentIndex = w->newIndex = static_cast<uint32_t>(current) + 1;
            break;
        case 1:
            // If the wanted share is no longer there, all are already hidden and the index says
            // so. `newIndex` is consumed either way, so repeating the record does not ask for the
            // share again.
            if (wanted >= 0)
                show(wanted);
            else
                w->currentIndex = 0;
            w->newIndex = 0;
            break;
        case 2:
            if (count > 0) {
                // With three shares the steps run one, two, three, none: at the third `next` is 3,
                // nothing is shown and the index becomes 0. The request after that has no current
                // share and starts again at 0.
                const uint32_t next = current >= 0 ? static_cast<uint32_t>(current) + 1 : 0;
                if (next < count)
                    show(static_cast<int32_t>(next));
                else
                    w->currentIndex = 0;
            }
            break;
        case 3:
            if (count == 0) {
                w->currentIndex = 0;
            } else if (sameShare) {
                const uint32_t next = current >= 0 ? static_cast<uint32_t>(current) + 1 : 0;
                // Unlike type 2 this wraps at once: after the last of three shares comes the
                // first, with no empty step between.
                show(static_cast<int32_t>(next < count ? next : 0));
            }
            break;
        case 4:
            w->currentIndex = current >= 0 ? static_cast<uint32_t>(current) + 1 : 0;
            break;
        default:
            break;
        }
        // The reader's block ends right after this, so the receive limit is shared out again
        // without the shared lock being held here.
        ZetVector_ZetRemoteSourceDestruct(&sources);
    }
    // The receive limit is shared out again over what is now shown.
    SetReceiveLimitKbps(logic, GetReceiveLimitKbps(logic));
}

// 300706 to 300711: one figure of the participant at the index.
template <uint32_t Figure> void PParticipantFigure(AppLogic *logic, void *data, uint32_t, uint32_t index) {
    RemoteParticipants ps(logic);
    ZetRemoteParticipantImpl *p = ps.at(index);
    // An index past the end gets an empty set of figures, so one test of `f.video` below covers
    // both that case and a participant without video. The data is always written, with 0 when
    // there is nothing to tell.
    const AppParticipantFigures f = p != nullptr ? AppMediaFiguresParticipant(p, logic) : AppParticipantFigures{};
    // The order is fixed by the table's template arguments: 0 FIRs, 1 NACKs, 2 complete, 3 decoded
    // and 4 displayed frame rate. A new figure belongs at the end.
    const uint32_t figures[5] = {f.v.firsSent, f.v.nacksSent, f.v.completeFrameRate, f.v.decodedFrameRate,
                                 f.v.deliveredFrameRate};
    Put32(data, 0, f.video ? figures[Figure] : 0);
}
// 300712 (0: video) and 300713 (1: audio): the rate the statistics cycle
// keeps for the participant at the index while statistics are logged; else 0.
template <uint32_t Kind> void PParticipantKbps(AppLogic *logic, void *data, uint32_t, uint32_t index) {
    uint32_t kbps[2] = {0, 0};
    if (logic->statistics.logging) {
        RemoteParticipants ps(logic);
        if (ZetRemoteParticipantImpl *p = ps.at(index)) {
            char key[APP_STATISTICS_RATE_KEY];
            key[0] = '\0';
            AppMediaFiguresParticipantTexts(p, logic, nullptr, 0, key, sizeof key);
            // Reset after a failed lookup, so that nothing the call may have left in the array is
            // reported as a rate.
            if (!AppStatisticsGetRates(&logic->statistics, key, kbps))
                kbps[0] = kbps[1] = 0;
        }
    }
    Put32(data, 0, kbps[Kind]);
}
void PParticipantResolution(AppLogic *logic, void *data, uint32_t, uint32_t index) {
    // The position stays 0, and with an index past the end the whole rectangle is zero.
    NorvuRect r{};
    RemoteParticipants ps(logic);
    if (ZetRemoteParticipantImpl *p = ps.at(index)) {
        const AppParticipantFigures f = AppMediaFiguresParticipant(p, logic);
        r.width = static_cast<int32_t>(f.v.width);
        r.height = static_cast<int32_t>(f.v.height);
    }
    memcpy(data, &r, sizeof r);
}
void PParticipantStatistic(AppLogic *logic, void *data, uint32_t, uint32_t index) {
    // Without objects, or with an index past the end, the data stays untouched. There is no result
    // byte as in request `GetParticipantStatisticsAt`.
    if (!ObjectsExist(logic))
        return;
    RemoteParticipants ps(logic);
    if (ZetRemoteParticipantImpl *p = ps.at(index))
        FillStatistics(p, logic, static_cast<NorvuClientParticipantStatistics *>(data));
}

// 300400: the renderer's layout and how many it shows, 16 when that is the
// participant limit plus one (the renderer's limit, which already counts the one).
void PGetLayout(AppLogic *logic, void *data, uint32_t, uint32_t) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr)
        return;
    // Loaded once, so the value compared with the limit is the same one that is reported.
    const uint32_t shown = o->participantsShown.load();
    Put32(data, 0, o->preferredLayout.load());
    // With a renderer limit of 9, nine shown participants are reported as 16 and eight as 8.
    Put32(data, 4, shown == o->rendererParticipantLimit.load() ? 16 : shown);
}

// 300715: the encoder's temporal and spatial layer settings, joined only.
void PGetEncoderLayers(AppLogic *logic, void *data, uint32_t, uint32_t) {
    if (!Joined(logic))
        return;
    // In a joined call the record is always written; both words are 0 when the objects are gone by
    // then.
    uint32_t words[2] = {0, 0};
    {
        AppLogicAppObjReader reader(logic);
        if (ZetAppObj *o = reader.get()) {
            words[0] = ZetAppCapturerGetTemporalLayeringMode(&o->capturer);
            const uint32_t spatial = ZetAppCapturerGetSpatialLayerCount(&o->capturer);
            // Only 1 to 3 layers are reported as such; a count of 4, like any other value outside
            // that range, becomes 0.
            words[1] = spatial >= 1 && spatial <= 3 ? spatial : 0;
        }
    }
    memcpy(data, words, sizeof words);
}

// The microphone of the application objects under the capturer's
// microphone-change lock, so that it stays while it is asked.
template <class F> void WithMicrophone(ZetAppObj *o, F &&f) {
    // The order is the microphone-change lock first and the capturer's lock inside it; other code
    // that needs both must keep to it. The capturer's lock is held just to read the pointer, so
    // `f` runs without it.
    ZetMutexGuard change(&o->capturer.microphoneChangeLock);
    ZetAudioCapturer *microphone;
    {
        ZetMutexGuard guard(&o->capturer.lock);
        microphone = o->capturer.microphone;
    }
    // `f` is called even when there is no microphone, so it has to test for null.
    f(microphone);
}

// 300716: the echo suppressor's coupling estimate in dB, or -99.
void PGetAudioStats(AppLogic *logic, void *data, uint32_t, uint32_t) {
    if (!Joined(logic))
        return;
    // In a joined call the record is always written. -99 stands when there is no call participant,
    // echo cancellation is off or there is no microphone.
    int32_t coupling = -99;
    {
        AppLogicAppObjReader reader(logic);
        ZetAppObj *o = reader.get();
        if (HasCallParticipant(o) && DeviceSelectionManagerEchoCancellationEnabled()) {
            WithMicrophone(o, [&](ZetAudioCapturer *microphone) {
                if (microphone != nullptr)
                    coupling = ZetAppParticipantGetEchoCoupling(&o->appParticipant);
            });
        }
    }
    memcpy(data, &coupling, sizeof coupling);
}

// Step E1: the settings and, in a call with a microphone, what the system's
// and the engine's echo cancellation and gain control do.
void PGetAecAgcInformation(AppLogic *logic, void *data, uint32_t, uint32_t) {
    // The record is filled by byte offset: 0 to 3 the method, 4 and 5 the device settings, 6 and 7
    // what the system supports, 8 and 9 what it has enabled, 10 joined, 11 microphone, 12 to 15
    // the processing in effect. Whatever is not reached below stays 0.
    uint8_t out[sizeof(NorvuClientPrivateAecAgcInformation)] = {};
    AppConfiguration *settings = AppSignInConfiguration(logic);
    const uint32_t method = settings != nullptr ? AppConfigurationGetAecAgcMethod(settings) : 0;
    memcpy(out, &method, sizeof method);
    out[4] = DeviceSelectionManagerEchoCancellationEnabled() ? 1 : 0;
    out[5] = DeviceSelectionManagerAgcEnabled() ? 1 : 0;
    out[10] = Joined(logic) ? 1 : 0;
    {
        AppLogicAppObjReader reader(logic);
        ZetAppObj *o = reader.get();
        if (HasCallParticipant(o)) {
            WithMicrophone(o, [&](ZetAudioCapturer *microphone) {
                if (microphone == nullptr)
                    return;
                out[11] = 1;
                // The joined flag already in the record is used instead of asking again, so the
                // details always fit the flag that is reported with them.
                if (out[10] == 0)
                    return;
                // One variable serves all the queries. Each is written as call && value, so the
                // value counts only after the call has succeeded, and a leftover from the query
                // before is not taken for an answer.
                ZetBool value = ZET_FALSE;
                if (ZetAudioCapturerIsOsEchoCancellationSupported(microphone, &value) && value) {
                    out[6] = 1;
                    // Whether it is enabled is asked only after support has been confirmed, so
                    // byte 8 is never 1 while byte 6 is 0. Bytes 9 and 7 behave the same for gain
                    // control.
                    out[8] = ZetAudioCapturerIsOsEchoCancellationEnabled(microphone, &value) && value ? 1 : 0;
                }
                if (ZetAudioCapturerIsOsAutoGainSupported(microphone, &value) && value) {
                    out[7] = 1;
                    out[9] = ZetAudioCapturerIsOsAutoGainEnabled(microphone, &value) && value ? 1 : 0;
                }
                out[12] = ZetAudioCapturerGetVoiceProcessing(microphone, &value) && value ? 1 : 0;
                out[13] = ZetAudioCapturerGetAutoGain(microphone, &value) && value ? 1 : 0;
                out[14] = ZetAppParticipantIsAesOn(AppObjCallParticipant(o)) ? 1 : 0;
                // The gain control may be absent even when there is a microphone, hence the null
                // test before it is asked.
                out[15] = o->capturer.gainControl != nullptr && ZetAudioOldAgcIsAgcOn(o->capturer.gainControl) ? 1 : 0;
            });
        }
    }
    memcpy(data, out, sizeof out);
}

// Receipt only.
void PNothing(AppLogic *, void *, uint32_t, uint32_t) {}

// Rows are found by number, so their order does not matter, but a second row with the same number
// would never be reached. Rows with `PNothing` keep known requests from being reported as unknown.
// `sizeError` is set only where a refused size is to be logged.
constexpr PrivateRow kAppLogicRequestsPrivateRows[] = {
    {NORVU_CLIENT_PRIVATE_REQUEST_SET_GUI_WINDOW, PSetGuiWindow},
    {NORVU_CLIENT_PRIVATE_REQUEST_SET_LAYOUT_RECT, PSetLayoutRect},
    {NORVU_CLIENT_PRIVATE_REQUEST_SNAP_WINDOW_RESIZE, PSnapWindowResize},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_BW_STATUS, PGetBwStatus},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_BANDWIDTH_INFO, PGetBandwidthInfo},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_VIDEO_CAPTURE_RESOLUTION, PVideoSize<AppMediaFiguresCaptureSize>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_VIDEO_CAPTURE_FRAME_RATE, PFrameRates<1>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODE_RESOLUTION, PVideoSize<AppMediaFiguresEncodeSize>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODE_FRAME_RATE, PFrameRates<2>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_VIDEO_FRAME_RATE_INFO, PFrameRates<0>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_NUM_IFRAMES, PMediaWord<0>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_NUM_FIRS, PMediaWord<1>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_NUM_NACKS, PMediaWord<2>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_MEDIA_RTT, PMediaWord<3>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_RATE_SHAPER_INFO, PGetRateShaperInfo},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_CURRENT_CPU_UTIL, PGetCpu},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_CURRENT_USER, PGetCurrentUser},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_LAYOUT, PGetLayout},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_SEND_MAX_KBPS, PGetSendMaxKbps},
    {NORVU_CLIENT_PRIVATE_REQUEST_SET_SEND_MAX_KBPS, PSetSendMaxKbps},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_RECV_MAX_KBPS, PGetRecvMaxKbps},
    {NORVU_CLIENT_PRIVATE_REQUEST_SET_RECV_MAX_KBPS, PSetRecvMaxKbps},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_ALARMS, PGetAlarms},
    {NORVU_CLIENT_PRIVATE_REQUEST_STATISTICS_ENABLE, PStatisticsEnable},
    {NORVU_CLIENT_PRIVATE_REQUEST_STATISTICS_DISABLE, PStatisticsDisable},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_TOTAL_VIDEO_RESOLUTION, PGetTotalVideoResolution},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_NUM_PARTICIPANTS, PGetNumParticipants},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_URI_AT, PGetParticipantUriAt},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_NAME_AT, PGetParticipantNameAt},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_NUM_FIRS_AT, PParticipantFigure<0>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_NUM_NACKS_AT, PParticipantFigure<1>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_FRAME_RATE_AT, PParticipantFigure<2>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_DECODED_FRAME_RATE_AT, PParticipantFigure<3>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_DISPLAYED_FRAME_RATE_AT, PParticipantFigure<4>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_RESOLUTION_AT, PParticipantResolution},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_KBITS_PER_SEC_RECV_AT, PParticipantKbps<0>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_AUDIO_KBITS_PER_SEC_RECV_AT, PParticipantKbps<1>},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_STATISTIC_AT, PParticipantStatistic},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODER_LAYERS, PGetEncoderLayers},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_AUDIO_STATS, PGetAudioStats},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_INVITING_USER, PGetInvitingUser},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_OR_SET_WINDOW_SHARES, PWindowShares},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_NUM_DOCKED_WINDOWS, PGetNumDockedWindows},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_MEDIA_SERVER_IP, PGetMediaServerIp},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_ON_CALL_FLAG, PGetOnCallFlag},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_USING_PROXY, PGetUsingProxy},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_CURRENT_LANGUAGE, PGetCurrentLanguage},
    {NORVU_CLIENT_PRIVATE_REQUEST_SET_CURRENT_LANGUAGE, PSetCurrentLanguage},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_PORTAL_SERVER_ADDRESS, PGetPortalServerAddress},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_WEB_PROXY_STATE, PGetWebProxyState},
    {NORVU_CLIENT_PRIVATE_REQUEST_SHOW_AUDIO_DEBUG_WINDOW, PShowAudioDebugWindow},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_SIGNED_INFO, PGetSignedInfo},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_AUDIO_ENERGY_INFO, PGetAudioEnergy},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_PORTAL_DATA_CACHE, PGetPortalDataCache},
    {NORVU_CLIENT_PRIVATE_REQUEST_SET_PORTAL_DATA_CACHE_DEBUG, PToggleCacheDebug},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_PORTAL_DATA_CACHE_SUMMARY, PGetCacheSummary},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_ENTITY_INFO, PGetEntityInfo},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_SELF_ACCOUNT_DATA, PGetSelfAccountData, "GetSelfAccountData"},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_RC_ENABLED, PGetRcEnabled},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_PLUGINS, PGetPlugins, "GetNorvuClientPlugins"},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_NORVU_CLIENT_VERSION, PGetClientVersion},
    {NORVU_CLIENT_PRIVATE_REQUEST_SET_PID, PSetPid},
    {NORVU_CLIENT_PRIVATE_REQUEST_SET_ENABLE_CLIENT_LINK, PSetClientLink},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_SELECTED_PARTICIPANTS, PGetSelectedParticipants},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_AEC_AGC_INFORMATION, PGetAecAgcInformation},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_DEVICES, PGetDevices},
    {NORVU_CLIENT_PRIVATE_REQUEST_SET_DEVICES, PSetDevices},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_CONFIGURATION_EX, PGetConfigurationEx},
    {NORVU_CLIENT_PRIVATE_REQUEST_SET_CONFIGURATION_EX, PSetConfigurationEx},
    {NORVU_CLIENT_PRIVATE_REQUEST_SET_REMOTE_SHARE_ENABLED, PNothing},
    {NORVU_CLIENT_PRIVATE_REQUEST_GET_CAMERA_STATUS, PNothing},
    {NORVU_CLIENT_PRIVATE_REQUEST_SEND_KEYPRESS, PNothing},
};

// A linear search in which the first match wins. Callers name `Row` explicitly because it cannot
// be deduced from an array through the span.
template <class Row> const Row *FindRow(std::span<const Row> rows, uint32_t number) {
    for (const Row &row : rows) {
        if (row.number == number)
            return &row;
    }
    return nullptr;
}

void LogReceipt(Receipt receipt, const char *prefix, const NorvuVocabularyRow *row) {
    // A number without a vocabulary name is simply not logged; the request still runs.
    if (receipt == Receipt::Silent || row == nullptr || row->constantSuffix == nullptr)
        return;
    ZET_LOG(receipt == Receipt::Info ? ZET_LOG_LEVEL_INFO : ZET_LOG_LEVEL_DEBUG, gEventsCategory.Get(),
            "Received %s%s", prefix, row->constantSuffix);
}

// The vocabulary's size rule: true when the record fits it.
bool SizeFits(const NorvuVocabularyRow *row, const void *record, uint32_t size) {
    // A number the vocabulary does not know counts as fitting, so its answer is called with
    // whatever size the caller gave.
    if (row == nullptr)
        return true;
    switch (row->sizeRule) {
    case NorvuVocabularySize::Exact:
        // Exact and AtLeast also refuse a null record. With a rule of 4 bytes, a record of 8 is
        // refused under Exact and accepted under AtLeast.
        return record != nullptr && size == row->recordSize;
    case NorvuVocabularySize::AtLeast:
        return record != nullptr && size >= row->minimumSize;
    // These two let null through, so an answer whose row has such a rule must test the data itself
    // before touching it.
    case NorvuVocabularySize::Unchecked:
    case NorvuVocabularySize::None:
        break;
    }
    return true;
}

void LogSizeError(const char *function) {
    // File and line in the log are those of this helper; the function name passed in is what
    // identifies the request.
    ZetLogFormatted(ZET_LOG_LEVEL_ERROR, gEventsCategory.Get(), ZET_LOG_FILE, __LINE__, function,
                    "Parameter size is invalid!");
}

int32_t CallModule(Module module, AppLogic *logic, uint32_t request, void *record, uint32_t size) {
    // The preset is what the caller sees if the module's dispatcher does not set a result.
    // Whatever the dispatchers return directly is ignored; the result comes through the pointer.
    int32_t result = kUnknown;
    switch (module) {
    case Module::SignIn:
        AppSignInOnRequest(logic, request, record, size, &result);
        break;
    case Module::Audio:
        AppAudioControlOnRequest(logic, request, record, size, &result);
        break;
    case Module::Configuration:
        AppConfigurationRequestsOnRequest(logic, request, record, size, &result);
        break;
    case Module::Share:
        AppShareOnRequest(logic, request, record, size, &result);
        break;
    case Module::None:
        break;
    }
    return result;
}

// The envelope: the private request runs, whatever it finds.
int32_t Private(AppLogic *logic, void *record, uint32_t size) {
    // The table leaves this test to the function, so null and any other size must be refused here
    // before the envelope is read.
    if (record == nullptr || size != sizeof(NorvuClientPrivateRequest))
        return kWrongSize;
    NorvuClientPrivateRequest envelope;
    // The copy is aligned, while its data field still points into the caller's memory, which is
    // where the answer is written.
    memcpy(&envelope, record, sizeof envelope);
    // Nothing comes back from here, so an unknown private number and a refused data size both end
    // in kDone below.
    OnGuiPrivateRequest(&envelope, logic);
    return kDone;
}

} // namespace

// The order is: find the row, log the receipt, test the state, test the size, then call the answer
// or the module. The receipt comes before the tests, so refused requests appear in the log too.
// For an unknown number the record is not touched.
int32_t AppLogicOnGuiRequest(uint32_t request, void *record, uint32_t size, AppLogic *logic) {
    const PublicRow *row = FindRow<PublicRow>(kAppLogicRequestsPublicRows, request);
    if (row == nullptr) {
        ZET_LOG_WARNING(gEventsCategory.Get(), "Got an unhandled NorvuClientRequest!");
        return kUnknown;
    }
    const NorvuVocabularyRow *words = NorvuVocabularyFindNumber(NorvuClientRequestVocabulary, request);
    LogReceipt(row->receipt, "NORVU_CLIENT_REQUEST_", words);
    if (row->joinedFirst && !Joined(logic))
        return kFailed;
    // Answers without `ownSize` count on this: `GetEid`, for example, clears `size` bytes straight
    // away and is not reached when the size is refused.
    if (!row->ownSize && row->module == Module::None && !SizeFits(words, record, size)) {
        if (row->sizeError != nullptr)
            LogSizeError(row->sizeError);
        return kWrongSize;
    }
    if (row->answer == nullptr)
        return CallModule(row->module, logic, request, record, size);
    return row->answer(logic, record, size);
}

// The envelope itself must not be null. Failure is visible only in the log and in data that stays
// unchanged, as there is no result.
void OnGuiPrivateRequest(const NorvuClientPrivateRequest *envelope, AppLogic *logic) {
    const PrivateRow *row = FindRow<PrivateRow>(kAppLogicRequestsPrivateRows, envelope->requestType);
    if (row == nullptr) {
        ZET_LOG_WARNING(gEventsCategory.Get(), "Received NORVU_CLIENT_REQUEST_PRIVATE that is unknown!(requestType = %d)",
                        static_cast<int>(envelope->requestType));
        return;
    }
    // Private numbers are looked up in the same vocabulary as the public ones; only the prefix of
    // the logged name differs.
    const NorvuVocabularyRow *words = NorvuVocabularyFindNumber(NorvuClientRequestVocabulary, envelope->requestType);
    LogReceipt(Receipt::Debug, "NORVU_CLIENT_PRIVATE_REQUEST_", words);
    // The data size bounds every write: a record too small for the answer stays as it was.
    void *data = Data(*envelope);
    if (!SizeFits(words, data, envelope->dataSize)) {
        if (row->sizeError != nullptr)
            LogSizeError(row->sizeError);
        return;
    }
    // What the index means is up to the row: a participant's position for the per-participant
    // figures, the sub-request for window shares, and nothing for most others.
    row->answer(logic, data, envelope->dataSize, envelope->index);
}

// The same entry with the arguments in another order, so both paths share one table.
int32_t AppLogicOnDefaultRequest(AppLogic *logic, uint32_t request, void *record, uint32_t size) {
    return AppLogicOnGuiRequest(request, record, size, logic);
}

void AppLogicSetAudioDebugDialog(AppLogic *logic, ZetAudioDebugDialog *dialog) {
    // The pointer is only borrowed. Because showing runs under the same lock, no
    // `AppLogicShowAudioDebugWindow` still uses the previous dialog once this has returned; set
    // null before destroying it.
    ZetMutexGuard guard(&logic->lock);
    logic->audioDebugDialog = dialog;
}

ZetBool AppLogicShowAudioDebugWindow(AppLogic *logic) {
    // Shown under the lock, so that the dialog cannot be taken away meanwhile;
    // the dialog's thread never takes it.
    ZetMutexGuard guard(&logic->lock);
    if (logic->audioDebugDialog == nullptr)
        return ZET_FALSE;
    ZetAudioDebugDialogShow(logic->audioDebugDialog);
    return ZET_TRUE;
}

void AppLogicSetLogSettings(AppLogic *logic, AppLogSettings *settings) {
    // Also a borrowed pointer. `AppLogicShowLogSettings` holds this lock while it uses the
    // settings, so they can be replaced or taken away without a call still working on the old
    // ones.
    ZetMutexGuard guard(&logic->lock);
    logic->logSettings = settings;
}

ZetBool AppLogicShowLogSettings(AppLogic *logic) {
    ZetMutexGuard guard(&logic->lock);
    // The result is false both when no settings have been set and when the dialog reports that it
    // was not shown.
    return logic->logSettings != nullptr && AppLogSettingsShowDialog(logic->logSettings, APP_LOG_CONSUMER_FILE)
               ? ZET_TRUE
               : ZET_FALSE;
}

void AppLogicGetPid(AppLogic *logic, char *out, uint32_t size) {
    // Without room for a terminator nothing can be written, and size - 1 below would wrap.
    if (size == 0)
        return;
    ZetMutexGuard guard(&logic->lock);
    // Bounded by the field first and then by the caller's buffer: an eight character value read
    // into 4 bytes comes out as its first three characters and a terminator. Bytes behind the
    // terminator are not cleared.
    size_t n = strnlen(logic->pid, sizeof logic->pid - 1);
    if (n > size - 1)
        n = size - 1;
    memcpy(out, logic->pid, n);
    out[n] = '\0';
}

void AppLogicSetPid(AppLogic *logic, const char *pid) {
    ZetMutexGuard guard(&logic->lock);
    // The text must not be null. Anything beyond the field is cut, and room for the terminator is
    // always kept, which is what `AppLogicGetPid` relies on.
    const size_t n = strnlen(pid, sizeof logic->pid - 1);
    memcpy(logic->pid, pid, n);
    logic->pid[n] = '\0';
}
