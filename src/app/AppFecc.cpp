// Far-end camera control, pinning, recording state and chat (see AppFecc.h).
#include "app/AppFecc.h"

#include <string.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Os/ZetMutex.h"
#include "app/AppConfiguration.h"
#include "app/AppLogCategory.h"
#include "app/AppLogic.h"
#include "app/NorvuClient.h"
#include "appframework/ZetAppRenderer.h"
#include "client/ZetLocalParticipant.h"
#include "client/ZetRemoteParticipant.h"
#include "conference-server/AppGlixTransaction.h"
#include "conference-server/ZetCsConfClient.h"

namespace {

// The URI limit leaves one byte for the terminating NUL, so a cut URI still fits an
// APP_FECC_URI_SIZE buffer. Such buffers are copied whole between lists, records and the
// remembered URI, so their sizes have to stay equal.
constexpr uint32_t kUriChars = APP_FECC_URI_SIZE - 1;  // 256
constexpr uint32_t kTextChars = APP_FECC_VISCA_HALF - 1; // identifier, data and names: 127
// Zero can't mark "no command", because CommandFromGlix starts its search at 0 and treats that as
// a command value. All bits set lies outside the range it searches.
constexpr uint32_t kNoCommand = ~0u;
// The same id is published for the local camera and named as the target when a remote camera is
// driven, so both ends of a call have to use the same text.
constexpr const char *kCameraId = "camera";
constexpr const char *kCameraName = "NorvuRoom Camera";

// One controllable participant. privacy is nonzero while the participant sends no video; such an
// entry stays in the list but isn't counted in the list-updated event.
struct Entry {
    char uri[APP_FECC_URI_SIZE];
    uint8_t privacy;
};

// The one record of the module. lock guards the fields above usersLock; users is guarded by
// usersLock alone, so that a Use can end without the module lock. A conference runs from
// AppFeccConfClientInit, which sets valid, to LeaveConference, which clears it, waits for the
// users and then drops the conference client, participant and renderer. The Glix client and logic
// live longer, up to AppFeccUninit. Code that needs the renderer, the identifier or a network call
// copies what it needs under lock, lets go, and checks valid again before it changes the list.
struct State {
    ZetMutex lock;
    // True between AppFeccConfClientInit and LeaveConference. Callbacks from other threads test it
    // under lock before they touch the participant or the conference client.
    bool valid = false;
    // Tells which side delivered the latest camera list: true after a Glix endpoint notification,
    // false after a camera list from the conference server. AppFeccSendCameraControl sends its
    // commands by the same route.
    bool serverFecc = false;
    // Selects the channel glixSend uses: 1 is application data named "Camera", 2 is generic data
    // named "Recording". Another value makes glixSend drop the message, so it has to be set before
    // a transaction is sent or answered.
    uint32_t dataId = 0;
    AppLogic *logic = nullptr;
    ZetLocalParticipant *participant = nullptr;
    ZetAppRenderer *renderer = nullptr;
    // Built in place, so its address stays the same from one conference to the next.
    // confClientBuilt tells whether there is an object to destruct.
    ZetCsConfClient confClient{};
    bool confClientBuilt = false;
    AppGlixClient *glix = nullptr;
    Entry list[APP_FECC_MAX_PARTICIPANTS] = {};
    uint32_t count = 0;
    // The URI of the participant last put into video mode 2. It is the target of direction
    // commands that come without a URI, and is reported as lost when a new list no longer holds
    // it.
    char remembered[APP_FECC_URI_SIZE] = {};
    bool rememberedSet = false;
    uint8_t webcast = 0;
    uint8_t recording = 0;
    // Threads other than the event thread that use the call's conference client
    // or participant outside the lock; the call's end waits until none does.
    std::mutex usersLock;
    // Signalled when users falls to 0; LeaveConference waits on it before it destructs what the
    // users work with.
    std::condition_variable usersDone;
    int users = 0;
    State() { ZetMutexConstruct(&lock); }
};

// Taken under the module lock while valid, released without it.
class Use {
  public:
    // Counting while the module lock is held and valid is true closes the gap to LeaveConference:
    // it clears valid under the same lock first, so once it starts to wait no new user can be
    // added.
    explicit Use(State &s) : s_(s) {
        std::lock_guard<std::mutex> guard(s_.usersLock);
        ++s_.users;
    }
    ~Use() {
        std::lock_guard<std::mutex> guard(s_.usersLock);
        // The last user wakes the waiter while usersLock is still held, so the count can't change
        // between the test and the signal.
        if (--s_.users == 0)
            s_.usersDone.notify_all();
    }
    // A copy would lower the count twice for one increment, and LeaveConference would stop waiting
    // while a user is still at work.
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;

  private:
    State &s_;
};

// The record is built on the first call; C++ guarantees that this happens once even when several
// threads arrive together.
State &S() {
    static State state;
    return state;
}

ZetLogCategory Cat() { return AppLogCategory(); }

// ---- The real operations.

void RendererParticipants(ZetAppRenderer *renderer, ZetVector_ZetRemoteParticipant *list) {
    ZetAppRendererGetRemoteParticipants(renderer, list);
}
// For a mode other than 4 the result is true whatever the renderer returns: mode 2 with a null
// window counts as set, mode 4 with a null window doesn't.
ZetBool RendererSetVideoMode(ZetAppRenderer *renderer, const ZetRemoteSource *source, uint32_t mode) {
    // Mode 4 opens a floating window: without one nothing was set.
    return ZetAppRendererSetVideoMode(renderer, source, mode) != nullptr || mode != 4 ? ZET_TRUE : ZET_FALSE;
}
// LeaveConference doesn't take this callback back, so data can still arrive after a conference has
// ended; GeneralConferenceDataCb therefore tests valid itself.
void SetConferenceData(ZetLocalParticipant *participant, AppFeccConferenceDataCallback callback) {
    participant->callbacks.conferenceData = callback;
}
uint32_t SendGeneric(ZetLocalParticipant *participant, const char *name, const char *text) {
    return ZetLocalParticipantSendGenericData(participant, nullptr, name, text);
}
// The entries are matched by position, so their order must follow the fields of AppFeccOperations.
const AppFeccOperations kRealOperations = {
    RendererParticipants,         RendererSetVideoMode,
    ZetAppRendererPinVideo,       ZetLocalParticipantRegisterDataHandler,
    SetConferenceData,            ZetLocalParticipantSendApplicationData,
    SendGeneric,
};
const AppFeccOperations *gOperations = &kRealOperations;

// Copies at most maxChars characters and terminates the result; null gives an empty text. strnlen
// stops at maxChars, so the source needs no NUL within that range, which the VISCA halves rely on.
// A text of 200 characters with a limit of 127 and a buffer of 128 gives 127 characters and a NUL
// at out[127]. outSize must be at least 1.
void CopyCut(char *out, size_t outSize, const char *text, size_t maxChars) {
    size_t n = text != nullptr ? strnlen(text, maxChars) : 0;
    if (n >= outSize)
        n = outSize - 1;
    if (n != 0)
        memcpy(out, text, n);
    out[n] = '\0';
}

// The renderer's remote participants as the module needs them, read without the module lock.
class Participants {
  public:
    struct Item {
        // uri stays empty when the participant's URI can't be turned into text, and name is
        // whatever the participant carries, possibly empty; users of name test for that.
        std::string uri, name;
        bool video = false;
        uint32_t order = ZET_REMOTE_PARTICIPANT_NOT_SELECTED;
        // Holds a reference of its own while impl is set. The struct has no destructor, so moving
        // an Item into the vector doesn't release it; ~Participants does.
        ZetRemoteSource firstVideo{};
    };
    // Takes a snapshot that later code can search without the renderer. A null renderer gives an
    // empty snapshot, so Find returns null for each URI instead of the callers having to test for
    // a missing renderer.
    explicit Participants(ZetAppRenderer *renderer) {
        if (renderer == nullptr)
            return;
        ZetVector_ZetRemoteParticipant list;
        ZetVector_ZetRemoteParticipantConstructDefault(&list, ZetAllocatorGetDefault());
        gOperations->getRemoteParticipants(renderer, &list);
        for (const ZetRemoteParticipant *p = list.begin; p != list.end; ++p) {
            if (p->impl == nullptr)
                continue;
            Item item;
            ZetString uri;
            ZetStringConstructDefault(&uri, ZetAllocatorGetDefault());
            ZetVector_ZetRemoteSource sources;
            ZetVector_ZetRemoteSourceConstructDefault(&sources, ZetAllocatorGetDefault());
            {
                // The participant's lock covers just the fields copied here. It is released before
                // the sources are fetched, so that it isn't held together with the locks of the
                // sources.
                ZetMutexGuard guard(&p->impl->lock);
                if (ZetUriToString(&p->impl->uri, &uri) != nullptr)
                    item.uri = ZetStringCStr(&uri);
                item.name = ZetStringCStr(&p->impl->name);
                item.order = p->impl->selectedSlot;
            }
            ZetStringDestruct(&uri);
            ZetRemoteParticipantGetSources(p->impl, &sources);
            // Stops at the first video source. A participant without one keeps video false, which
            // Rebuild turns into privacy 1.
            for (const ZetRemoteSource *s = sources.begin; s != sources.end && !item.video; ++s) {
                ZetMutexGuard guard(&s->impl->lock);
                if (s->impl->source.type == ZET_MEDIA_TYPE_VIDEO) {
                    item.video = true;
                    // The local source list is destructed below, so the snapshot needs its own
                    // reference to keep the source usable until pinning or the mode change is
                    // done.
                    ZetRemoteSourceImplAddReference(s->impl);
                    item.firstVideo.impl = s->impl;
                }
            }
            ZetVector_ZetRemoteSourceDestruct(&sources);
            items_.push_back(std::move(item));
        }
        ZetVector_ZetRemoteParticipantDestruct(&list);
    }
    ~Participants() {
        for (Item &item : items_)
            if (item.firstVideo.impl != nullptr)
                ZetRemoteSourceImplRemoveReference(item.firstVideo.impl);
    }
    Participants(const Participants &) = delete;
    Participants &operator=(const Participants &) = delete;
    // Compares the whole URI, unlike IsOwn, which accepts a part of it. uri must not be null. The
    // pointer returned stays good as long as the snapshot lives.
    const Item *Find(const char *uri) const {
        for (const Item &item : items_)
            if (item.uri == uri)
                return &item;
        return nullptr;
    }

  private:
    std::vector<Item> items_;
};

// Out-events gathered under the lock and sent after it is released.
class Outbox {
  public:
    explicit Outbox(AppLogic *logic) : logic_(logic) {}
    // Stores the bytes of the record, so the caller's record may go out of scope at once. This
    // suits plain records without pointers to data that dies earlier.
    template <class R> void Add(uint32_t event, const R &record) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
        events_.push_back({event, std::vector<uint8_t>(bytes, bytes + sizeof record)});
    }
    // Lets a function create the Outbox before it holds the lock and name the receiver once valid
    // has been checked. With the receiver left null, the gathered events are dropped.
    void SetLogic(AppLogic *logic) { logic_ = logic; }
    // Sends in the order in which the events were added; ConferenceInfoUpdate relies on this to
    // report recording before webcasting.
    ~Outbox() {
        if (logic_ == nullptr)
            return;
        for (const auto &e : events_)
            AppLogicSendOutEvent(logic_, e.event, e.bytes.data(), static_cast<uint32_t>(e.bytes.size()));
    }
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

  private:
    struct Event {
        uint32_t event;
        std::vector<uint8_t> bytes;
    };
    AppLogic *logic_;
    std::vector<Event> events_;
};

// The identifier the page set: a URI is the endpoint's own when it contains it.
std::string OwnId(AppLogic *logic) {
    char pid[129] = {};
    if (logic != nullptr)
        AppLogicGetPid(logic, pid, sizeof pid);
    return pid;
}
// An id not set yet names nobody: every URI would hold the empty text.
bool IsOwn(const std::string &pid, const char *uri) {
    return !pid.empty() && uri != nullptr && strstr(uri, pid.c_str()) != nullptr;
}

// Joining counts as in a call, so list updates that arrive before the join has finished are
// reported as well. A missing logic counts as idle.
bool AppFeccInCall(AppLogic *logic) {
    const uint32_t state = logic != nullptr ? logic->state.load() : APP_STATE_IDLE;
    return state == APP_STATE_JOINING || state == APP_STATE_JOINED;
}

// Under the lock.
void ForgetRemembered(State &s) {
    s.rememberedSet = false;
    s.remembered[0] = '\0';
}
// The call's conference client and participant go; the Glix client stays.
// Called without the module lock: the users still in flight take it.
void LeaveConference(State &s) {
    {
        ZetMutexGuard guard(&s.lock);
        s.valid = false;
    }
    {
        std::unique_lock<std::mutex> guard(s.usersLock);
        // The module lock is free during the wait, because the callbacks of the conference client
        // take it before the call that holds the Use can return.
        s.usersDone.wait(guard, [&s] { return s.users == 0; });
    }
    ZetMutexGuard guard(&s.lock);
    // The flag keeps the destructor from running on a client that was never constructed or has
    // already been destructed.
    if (s.confClientBuilt)
        ZetCsConfClientDestruct(&s.confClient);
    s.confClientBuilt = false;
    s.valid = false;
    s.participant = nullptr;
    s.renderer = nullptr;
    s.count = 0;
    ForgetRemembered(s);
}

// Under the lock.
void AddListCount(State &s, Outbox &out) {
    if (!AppFeccInCall(s.logic))
        return;
    NorvuClientOutEventFeccListUpdated updated{};
    for (uint32_t i = 0; i < s.count; ++i)
        if (s.list[i].privacy == 0)
            ++updated.numberParticipants;
    out.Add(NORVU_CLIENT_OUT_EVENT_FECC_LIST_UPDATED, updated);
}

// Copies the URI into the event, so the caller may clear the remembered one straight after.
void AddStatus(Outbox &out, uint32_t code, const char *uri) {
    NorvuClientOutEventFeccStatusUpdate status{};
    status.statusCode = code;
    CopyCut(status.curFeccUri, sizeof status.curFeccUri, uri, kUriChars);
    out.Add(NORVU_CLIENT_OUT_EVENT_FECC_STATUS_UPDATE, status);
}

void AddConferenceInfo(Outbox &out, uint32_t event, uint8_t on) {
    NorvuClientOutEventConferenceInfoUpdate info{};
    info.event = event;
    info.eventStatus = on;
    out.Add(NORVU_CLIENT_OUT_EVENT_CONFERENCE_INFO_UPDATE, info);
}

// id and data may be null and then become empty texts; direction commands use that. For VISCA they
// are the two halves of the payload, and the limit of 127 characters keeps the first half from
// running into the second.
void AddCameraControl(Outbox &out, const char *uri, uint32_t command, const char *id, const char *data) {
    NorvuClientOutEventControlCamera control{};
    CopyCut(control.uri, sizeof control.uri, uri, kUriChars);
    control.cameraCommand = command;
    CopyCut(control.commandId, sizeof control.commandId, id, kTextChars);
    CopyCut(control.commandData, sizeof control.commandData, data, kTextChars);
    out.Add(NORVU_CLIENT_OUT_EVENT_CONTROL_CAMERA, control);
}

// Rebuilds the list from the URIs (the renderer read before), under the lock.
void Rebuild(State &s, const std::vector<std::string> &uris, const Participants &participants,
             const std::string &pid, Outbox &out) {
    s.count = 0;
    uint32_t order[APP_FECC_MAX_PARTICIPANTS];
    // found, order and s.list run in parallel by index; a slot is valid below s.count.
    bool found[APP_FECC_MAX_PARTICIPANTS];
    for (const std::string &uri : uris) {
        if (s.count == APP_FECC_MAX_PARTICIPANTS)
            break;
        // Skipped before a slot is taken, so the entries stay without gaps.
        if (IsOwn(pid, uri.c_str()))
            continue;
        Entry &e = s.list[s.count];
        CopyCut(e.uri, sizeof e.uri, uri.c_str(), kUriChars);
        const Participants::Item *item = participants.Find(uri.c_str());
        found[s.count] = item != nullptr;
        order[s.count] = item != nullptr ? item->order : 0;
        // Privacy needs proof: it is 1 when the participant was found and has no video source. One
        // the renderer doesn't know yet gets 0 and can be controlled.
        e.privacy = item != nullptr && !item->video ? 1 : 0;
        if (item == nullptr)
            ZET_LOG_DEBUG(Cat(), "Failed to get details of remote participant of FECC Participant with URI = %s",
                          e.uri);
        ZET_LOG_DEBUG(Cat(), "fecc part: %s", e.uri);
        ++s.count;
    }
    // Sorts the entries known to the renderer by their slot, smallest first, while unknown ones
    // keep their place. With A at order 3, B unknown and C at order 1, the first pass swaps A and
    // C, which gives C, B, A.
    for (uint32_t i = 0; i < s.count; ++i) {
        if (!found[i])
            continue;
        for (uint32_t j = i + 1; j < s.count; ++j)
            if (found[j] && order[j] < order[i]) {
                // found isn't swapped, because both entries are known at this point and their
                // flags are equal.
                const Entry swapped = s.list[i];
                s.list[i] = s.list[j];
                s.list[j] = swapped;
                const uint32_t o = order[i];
                order[i] = order[j];
                order[j] = o;
            }
    }
    // The new list decides whether the remembered participant is still there. When it isn't, the
    // page gets USER_LOST with its URI, and direction commands without a URI have no target from
    // then on.
    if (s.rememberedSet) {
        bool kept = false;
        for (uint32_t i = 0; i < s.count && !kept; ++i)
            kept = strcmp(s.list[i].uri, s.remembered) == 0;
        if (!kept) {
            AddStatus(out, NORVU_CLIENT_FECC_STATUS_USER_LOST, s.remembered);
            ForgetRemembered(s);
        }
    }
    AddListCount(s, out);
}

// Works in two phases. The logic and renderer are copied under the lock, the identifier and
// participants are then read without it, and the list is built under the lock again. valid is
// tested in the second phase, because the conference may have ended in between.
void RebuildFrom(const std::vector<std::string> &uris) {
    State &s = S();
    AppLogic *logic;
    ZetAppRenderer *renderer;
    {
        ZetMutexGuard guard(&s.lock);
        logic = s.logic;
        renderer = s.renderer;
    }
    const std::string pid = OwnId(logic);
    const Participants participants(renderer);
    // Created without a receiver and ahead of the guard: if valid turns out false nothing is sent,
    // otherwise the events leave after the guard has released the lock.
    Outbox out(nullptr);
    ZetMutexGuard guard(&s.lock);
    if (!s.valid)
        return;
    out.SetLogic(s.logic);
    Rebuild(s, uris, participants, pid, out);
}

// ---- Conference-server callbacks (the signalling thread).

// A full table comes in the router's order; an update is applied to the
// client's store first, so the store holds the whole list then.
void CameraListChanged(ZetCsConfClient *client, void *, ZetBool full, const ZetCsConfDataCameraList *list) {
    {
        State &s = S();
        ZetMutexGuard guard(&s.lock);
        if (!s.valid) {
            ZET_LOG_ERROR(Cat(), "camera list change while logicPlus is invalid");
            return;
        }
        s.serverFecc = false;
    }
    ZetCsConfDataCameraList stored;
    // Constructed even when the given list is used, so that one destruct at the end fits both
    // cases.
    ZetVector_ZetCsConfDataParserCameraTypeConstructDefault(&stored, ZetAllocatorGetDefault());
    const ZetCsConfDataCameraList *cameras = list;
    if (!full || list == nullptr) {
        ZetCsConfClientGetCameraList(client, &stored);
        cameras = &stored;
    }
    std::vector<std::string> uris;
    for (ZetSizeT i = 0; i < ZetCsConfDataMessageCameraListGetSize(cameras); ++i) {
        ZetCsConfDataParserItemType type;
        ZetBool controlPresent, statusPresent;
        uint32_t control, status;
        const ZetString *uri = nullptr;
        // Entries marked as removed, or without a URI, don't reach the new list; by missing from
        // it they count as gone.
        if (ZetCsConfClientCameraListGet(cameras, i, &type, nullptr, nullptr, nullptr, nullptr, &controlPresent,
                                         &control, nullptr, &statusPresent, &status, &uri) &&
            type != ZetCsConfDataParserItemType_Remove && uri != nullptr)
            uris.emplace_back(ZetStringCStr(uri));
    }
    // The URIs were copied into strings above, so they outlive the stored list.
    ZetVector_ZetCsConfDataParserCameraTypeDestruct(&stored);
    RebuildFrom(uris);
}

// Null means that no conference is open and the event is to be dropped. The lock is free again on
// return, so the caller can send at once.
AppLogic *ValidLogic() {
    State &s = S();
    ZetMutexGuard guard(&s.lock);
    return s.valid ? s.logic : nullptr;
}

// Turns a start message into one command for the page. The axes are tested in the order pan, tilt,
// zoom and the last match wins: pan right together with zoom in gives ZOOM_IN alone. Timing and
// focus aren't passed on.
void CameraStartReceived(ZetCsConfClient *, void *, const char *sender, const char *,
                         const ZetCsConfMsgParserCameraPanType *pan, const ZetCsConfMsgParserCameraTiltType *tilt,
                         const ZetCsConfMsgParserCameraZoomType *zoom, const ZetCsConfMsgParserCameraFocusType *,
                         uint32_t) {
    // Later directions override earlier ones.
    uint32_t command = kNoCommand;
    if (pan != nullptr && *pan == ZetCsConfMsgParserCameraPanType_Right)
        command = NORVU_CLIENT_CAMERA_COMMAND_PAN_RIGHT;
    else if (pan != nullptr && *pan == ZetCsConfMsgParserCameraPanType_Left)
        command = NORVU_CLIENT_CAMERA_COMMAND_PAN_LEFT;
    if (tilt != nullptr && *tilt == ZetCsConfMsgParserCameraTiltType_Up)
        command = NORVU_CLIENT_CAMERA_COMMAND_TILT_UP;
    else if (tilt != nullptr && *tilt == ZetCsConfMsgParserCameraTiltType_Down)
        command = NORVU_CLIENT_CAMERA_COMMAND_TILT_DOWN;
    if (zoom != nullptr && *zoom == ZetCsConfMsgParserCameraZoomType_In)
        command = NORVU_CLIENT_CAMERA_COMMAND_ZOOM_IN;
    else if (zoom != nullptr && *zoom == ZetCsConfMsgParserCameraZoomType_Out)
        command = NORVU_CLIENT_CAMERA_COMMAND_ZOOM_OUT;
    // A message with none of the known directions, such as one with focus alone, leaves the marker
    // in place and gives no event.
    if (command == kNoCommand)
        return;
    AppLogic *logic = ValidLogic();
    if (logic == nullptr)
        return;
    Outbox out(logic);
    AddCameraControl(out, sender, command, nullptr, nullptr);
}

// Serves commands and responses alike; command picks the event's command and the error text. The
// length must match exactly, since the code below reads two halves at fixed offsets.
void ViscaReceived(const char *sender, const ZetDataBuffer *visca, uint32_t command) {
    const ZetSizeT length = visca != nullptr ? ZetDataBufferGetLength(visca) : 0;
    if (length != APP_FECC_VISCA_SIZE) {
        ZET_LOG_ERROR(Cat(), command == NORVU_CLIENT_CAMERA_COMMAND_VISCA_COMMAND ? "invalid visca command len: %lu"
                                                            : "invalid visca response len: %lu",
                      static_cast<unsigned long>(length));
        return;
    }
    AppLogic *logic = ValidLogic();
    if (logic == nullptr)
        return;
    // Each half is a text only up to its first NUL and never beyond the half.
    const auto *bytes = reinterpret_cast<const char *>(ZetDataBufferGetDataConst(visca));
    Outbox out(logic);
    // A zero byte ends its half early: bytes 'A', 'B', 0, 'C' at the start arrive as the text
    // "AB".
    AddCameraControl(out, sender, command, bytes, bytes + APP_FECC_VISCA_HALF);
}

void ViscaCommandReceived(ZetCsConfClient *, void *, const char *sender, const char *, const ZetDataBuffer *visca) {
    ViscaReceived(sender, visca, NORVU_CLIENT_CAMERA_COMMAND_VISCA_COMMAND);
}
void ViscaResponseReceived(ZetCsConfClient *, void *, const char *sender, const char *, const ZetDataBuffer *visca) {
    ViscaReceived(sender, visca, NORVU_CLIENT_CAMERA_COMMAND_VISCA_RESPONSE);
}

// Asks the client for its combined state instead of evaluating the list it is given, and does so
// before the module lock is taken. Just the changes are reported: a second notice with recording
// still on adds no event.
void RecorderListChanged(ZetCsConfClient *client, void *, ZetBool, const ZetCsConfDataRecorderList *) {
    ZetBool recording = ZET_FALSE, webcast = ZET_FALSE;
    ZetCsConfClientGetRecordingState(client, &recording, &webcast);
    ZET_LOG_DEBUG(Cat(), "recording: %u, webcast: %u", unsigned(recording), unsigned(webcast));
    State &s = S();
    Outbox out(nullptr);
    ZetMutexGuard guard(&s.lock);
    if (!s.valid)
        return;
    out.SetLogic(s.logic);
    const uint8_t r = recording ? 1 : 0, w = webcast ? 1 : 0;
    if (r != s.recording) {
        s.recording = r;
        AddConferenceInfo(out, NORVU_CLIENT_CONFERENCE_INFO_EVENT_RECORDING, r);
    }
    if (w != s.webcast) {
        s.webcast = w;
        AddConferenceInfo(out, NORVU_CLIENT_CONFERENCE_INFO_EVENT_WEBCASTING, w);
    }
}

// Passes a chat message on to the page. The sender's name is looked up among the renderer's
// participants; when that fails the message is still delivered, with displayName empty.
void TextReceived(ZetCsConfClient *, void *, const char *sender, const char *text, ZetBool broadcast) {
    if (sender == nullptr || sender[0] == '\0' || text == nullptr || text[0] == '\0') {
        ZET_LOG_INFO(Cat(), "Ignoring invalid text message");
        return;
    }
    const char *kind = broadcast ? "broadcast" : "private";
    State &s = S();
    AppLogic *logic;
    ZetAppRenderer *renderer;
    {
        ZetMutexGuard guard(&s.lock);
        // The renderer is copied in the same locked step as the logic, so both belong to the same
        // conference.
        logic = s.valid ? s.logic : nullptr;
        renderer = s.renderer;
    }
    if (logic == nullptr) {
        ZET_LOG_INFO(Cat(), "Ignoring %s text message received before client is ready", kind);
        return;
    }
    // A broadcast also reaches its sender, and the page would show its own message twice. Private
    // messages aren't filtered this way.
    if (broadcast && IsOwn(OwnId(logic), sender)) {
        ZET_LOG_DEBUG(Cat(), "Ignoring the broadcast text message received loop backed to itself");
        return;
    }
    NorvuClientOutEventChat chat{};
    CopyCut(chat.uri, sizeof chat.uri, sender, kUriChars);
    CopyCut(chat.message, sizeof chat.message, text, sizeof chat.message - 1);
    const Participants participants(renderer);
    const Participants::Item *item = participants.Find(sender);
    if (item == nullptr)
        ZET_LOG_INFO(Cat(), "Failed to find remote participant for %s.", sender);
    else if (item->name.empty())
        ZET_LOG_INFO(Cat(), "Failed to find name of remote participant %s.", sender);
    else
        CopyCut(chat.displayName, sizeof chat.displayName, item->name.c_str(), kTextChars);
    ZET_LOG_DEBUG(Cat(), "Received %s text message from %s", kind, chat.displayName[0] ? chat.displayName : sender);
    Outbox out(logic);
    out.Add(broadcast ? NORVU_CLIENT_OUT_EVENT_GROUP_CHAT : NORVU_CLIENT_OUT_EVENT_PRIVATE_CHAT, chat);
}

// fallback applies when there is no logic or no settings store. The callers pass 1 for the
// controller role and 0 for the endpoint role, so without settings the client controls others but
// doesn't offer its own camera.
bool AppFeccSetting(AppLogic *logic, uint32_t (*get)(AppConfiguration *), uint32_t fallback) {
    return (logic != nullptr && logic->configuration != nullptr ? get(logic->configuration) : fallback) != 0;
}

// POSITION and VISCA_RESPONSE have no Glix code here and fall into the default. A new command
// needs its line here, and CommandFromGlix then finds it if its value is not above VISCA_COMMAND.
uint32_t GlixCode(uint32_t command) {
    switch (command) {
    case NORVU_CLIENT_CAMERA_COMMAND_PAN_RIGHT: return APPGLIX_CAMERA_PAN_RIGHT;
    case NORVU_CLIENT_CAMERA_COMMAND_PAN_LEFT: return APPGLIX_CAMERA_PAN_LEFT;
    case NORVU_CLIENT_CAMERA_COMMAND_TILT_UP: return APPGLIX_CAMERA_TILT_UP;
    case NORVU_CLIENT_CAMERA_COMMAND_TILT_DOWN: return APPGLIX_CAMERA_TILT_DOWN;
    case NORVU_CLIENT_CAMERA_COMMAND_ZOOM_IN: return APPGLIX_CAMERA_ZOOM_IN;
    case NORVU_CLIENT_CAMERA_COMMAND_ZOOM_OUT: return APPGLIX_CAMERA_ZOOM_OUT;
    case NORVU_CLIENT_CAMERA_COMMAND_VISCA_COMMAND: return APPGLIX_CAMERA_VISCA_COMMAND;
    default: return APPGLIX_CAMERA_NONE;
    }
}

// Inverts GlixCode by trying the commands in turn, so there is one table to maintain. POSITION is
// left out because its code is APPGLIX_CAMERA_NONE, and a message with no command could otherwise
// come back as POSITION.
uint32_t CommandFromGlix(uint32_t code) {
    for (uint32_t command = 0; command <= NORVU_CLIENT_CAMERA_COMMAND_VISCA_COMMAND; ++command)
        if (command != NORVU_CLIENT_CAMERA_COMMAND_POSITION && GlixCode(command) == code)
            return command;
    return kNoCommand;
}

// The Glix client releases what it cannot take.
void Close(AppGlixTransaction *transaction) {
    if (transaction != nullptr)
        AppGlixTransactionClose(transaction);
}

// Applies a status notice. A null pointer means that the notice doesn't mention that item, which
// differs from a value of false. Changes are measured against s.webcast and s.recording, so
// repeated notices add no events for a state already known.
void ConferenceInfoUpdate(const AppGlixTransaction *transaction) {
    ZET_LOG_DEBUG(Cat(), "ConferenceInfoUpdate event received");
    const ZetBool *webcast = AppGlixEventNotifyTransactionGetWebcasting(transaction);
    // Recording is read just when webcasting is absent or off; with webcasting on it is taken to
    // be on as well.
    const ZetBool *recording = webcast == nullptr || !*webcast ? AppGlixEventNotifyTransactionGetRecording(transaction)
                                                               : nullptr;
    State &s = S();
    Outbox out(nullptr);
    ZetMutexGuard guard(&s.lock);
    // Without a conference the flags are still updated but the events have no receiver.
    // AppFeccConfClientInit sets both flags to 0 when the next conference starts.
    out.SetLogic(s.valid ? s.logic : nullptr);
    if (webcast != nullptr && *webcast) {
        if (s.webcast != 0) {
            ZET_LOG_DEBUG(Cat(), "ConferenceInfoUpdate - Webcast was ON before and no status change identified");
            return;
        }
        ZET_LOG_DEBUG(Cat(), "ConferenceInfoUpdate - Webcast is ON. Hence recording is also ON");
        s.webcast = 1;
        // Recording is reported here even if it was already on, ahead of the webcast event.
        AddConferenceInfo(out, NORVU_CLIENT_CONFERENCE_INFO_EVENT_RECORDING, 1);
        s.recording = 1;
        AddConferenceInfo(out, NORVU_CLIENT_CONFERENCE_INFO_EVENT_WEBCASTING, 1);
        return;
    }
    // Webcasting is present but off. Control goes on to the recording part: with both flags at 1
    // and a notice of webcast off, recording on, the page gets one event, webcasting 0, and
    // s.recording stays 1.
    if (webcast != nullptr) {
        if (s.webcast != 0) {
            ZET_LOG_DEBUG(Cat(), "ConferenceInfoUpdate - Webcast is OFF");
            s.webcast = 0;
            AddConferenceInfo(out, NORVU_CLIENT_CONFERENCE_INFO_EVENT_WEBCASTING, 0);
        } else {
            ZET_LOG_DEBUG(Cat(), "ConferenceInfoUpdate - Webcast was OFF before and no status change identified");
        }
    }
    if (recording == nullptr)
        return;
    if (*recording && s.recording == 0) {
        ZET_LOG_DEBUG(Cat(), "ConferenceInfoUpdate - Recording is ON");
        s.recording = 1;
        AddConferenceInfo(out, NORVU_CLIENT_CONFERENCE_INFO_EVENT_RECORDING, 1);
    } else if (*recording) {
        ZET_LOG_DEBUG(Cat(), "ConferenceInfoUpdate - Recording is ON before and no status change identified");
    } else if (s.recording != 0) {
        ZET_LOG_DEBUG(Cat(), "ConferenceInfoUpdate - Recording is OFF");
        s.recording = 0;
        AddConferenceInfo(out, NORVU_CLIENT_CONFERENCE_INFO_EVENT_RECORDING, 0);
    } else {
        ZET_LOG_DEBUG(Cat(), "ConferenceInfoUpdate - Recording is OFF before and no status change identified");
    }
}

// One notification may carry a camera list, a status notice or both; both parts are handled before
// the one answer. The answer comes last because the list and flags are read from the transaction.
void EventNotify(AppGlixTransaction *transaction) {
    if (AppGlixEventNotifyTransactionIsFeccEndpointUpdate(transaction)) {
        bool valid;
        {
            State &s = S();
            ZetMutexGuard guard(&s.lock);
            // Set even without an open conference, while the list itself is rebuilt just when
            // valid was true.
            s.serverFecc = true;
            valid = s.valid;
        }
        const ZetVector<ZetString> *list = AppGlixEventNotifyTransactionGetFeccEndpointList(transaction);
        std::vector<std::string> uris;
        // A missing list is handled like an empty one: the rebuild below then clears the
        // participants and reports a remembered one as lost.
        if (list == nullptr)
            ZET_LOG_INFO(Cat(), "Event APPGLIX_EVENT_REQUEST_EVENTNOTIFY received with no controllable camera");
        else
            for (const ZetString *u = list->begin; u != list->end; ++u)
                uris.emplace_back(ZetStringCStr(u));
        if (valid)
            RebuildFrom(uris);
        ZetMutexGuard guard(&S().lock);
        // Picks the channel for the answer, "Camera" for a camera list. If the notification
        // carries a status as well, the value 2 set below wins and the answer goes out as
        // "Recording".
        S().dataId = 1;
    }
    if (AppGlixEventNotifyTransactionIsConferenceInfoUpdate(transaction)) {
        ConferenceInfoUpdate(transaction);
        ZetMutexGuard guard(&S().lock);
        S().dataId = 2;
    }
    // One notification has one answer, whatever it carried.
    if (!AppGlixEventNotifyTransactionRespond(transaction, GLIX_RESULT_SUCCESS, nullptr))
        Close(transaction);
}

// An indication gets no answer, so each way out closes the transaction. A command without a match
// is dropped silently.
void RemoteControl(AppGlixTransaction *transaction) {
    const char *uri = AppGlixRemoteControlTransactionGetSourceUri(transaction);
    if (uri == nullptr || uri[0] == '\0') {
        ZET_LOG_ERROR(Cat(), "Remote Control Indication is missing a parameter");
        Close(transaction);
        return;
    }
    const uint32_t command = CommandFromGlix(AppGlixRemoteControlTransactionGetCameraControl(transaction));
    AppLogic *logic = ValidLogic();
    if (logic != nullptr && command != kNoCommand) {
        // The inner scope makes the event leave before the transaction is closed, and the id and
        // data texts are copied while the transaction still holds them.
        Outbox out(logic);
        AddCameraControl(out, uri, command, AppGlixRemoteControlTransactionGetCameraCommandId(transaction),
                         AppGlixRemoteControlTransactionGetCameraCommandData(transaction));
    }
    Close(transaction);
}

} // namespace

// Null brings the real operations back. The pointer is stored as it is, so the table must outlive
// its use, and it is read without a lock, so it should be exchanged while no conference is
// running.
void AppFeccSetOperations(const AppFeccOperations *operations) {
    gOperations = operations != nullptr ? operations : &kRealOperations;
}

// Null outside a conference or when construction failed; callers treat both as "can't send". The
// pointer comes without a Use, so LeaveConference must not run on another thread while the caller
// works with it.
ZetCsConfClient *AppFeccGetConfClient(void) {
    State &s = S();
    ZetMutexGuard guard(&s.lock);
    return s.valid && s.confClientBuilt ? &s.confClient : nullptr;
}

// Doesn't depend on valid, because the Glix client is kept between conferences.
AppGlixClient *AppFeccGetGlixClient(void) {
    State &s = S();
    ZetMutexGuard guard(&s.lock);
    return s.glix;
}

// Starts a conference: end the previous one, store the new objects, create the Glix client if
// there is none, build the conference client and finally register for incoming data. The data
// callbacks come last so that what they use is in place. The Glix client of the first call is
// reused later, together with the timer manager and allocator it was created with.
void AppFeccConfClientInit(AppLogic *logic, ZetLocalParticipant *participant, ZetAppRenderer *renderer,
                           ZetTimerManager *timerManager) {
    State &s = S();
    bool needGlix;
    LeaveConference(s);
    {
        ZetMutexGuard guard(&s.lock);
        s.logic = logic;
        s.renderer = renderer;
        s.participant = participant;
        // Set before the Glix client starts, since glixSend drops messages while valid is false.
        s.valid = true;
        s.dataId = 1;
        s.webcast = s.recording = 0;
        needGlix = s.glix == nullptr;
    }
    ZET_LOG_DEBUG(Cat(), "First time lp: %08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(participant)));
    if (needGlix) {
        AppGlixClient *glix = AppGlixClientCreate("ConfInfoUpdate", glixEvent, glixSend, &s, timerManager,
                                                  logic != nullptr ? logic->allocator : ZetAllocatorGetDefault());
        if (glix == nullptr) {
            ZET_LOG_ERROR(Cat(), "Failed to create GlixClient");
            ZetMutexGuard guard(&s.lock);
            // Undoes the assignments above, so that callbacks and later commands find no
            // conference. The next call tries to create the Glix client again.
            s.valid = false;
            s.logic = nullptr;
            s.renderer = nullptr;
            s.participant = nullptr;
            s.dataId = 0;
            return;
        }
        AppGlixClientStart(glix);
        ZetMutexGuard guard(&s.lock);
        s.glix = glix;
    }
    // Callbacks not set here stay null. Without the controller role the camera list isn't
    // followed, while camera commands, recording and chat still are.
    ZetCsConfClientCallbacks callbacks{};
    if (AppFeccSetting(logic, AppConfigurationGetFeccController, 1))
        callbacks.cameraListChanged = CameraListChanged;
    callbacks.cameraStartReceived = CameraStartReceived;
    callbacks.viscaCommandReceived = ViscaCommandReceived;
    callbacks.viscaResponseReceived = ViscaResponseReceived;
    callbacks.recorderListChanged = RecorderListChanged;
    callbacks.textReceived = TextReceived;
    {
        ZetMutexGuard guard(&s.lock);
        // A null result leaves the flag false, so LeaveConference won't destruct a client that was
        // never built.
        s.confClientBuilt = ZetCsConfClientConstruct(&s.confClient, participant, &callbacks, &s) != nullptr;
    }
    // Without a conference client the general data callback isn't set, but the "Camera" data
    // handler is still registered below, so Glix messages sent that way can be received.
    if (AppFeccGetConfClient() != nullptr)
        gOperations->setConferenceDataCallback(participant, GeneralConferenceDataCb);
    else
        ZET_LOG_ERROR(Cat(), "Failed to construct ConfClient");
    ZET_LOG_DEBUG(Cat(), "Registering for FECC Data - ZetLocalParticipantRegisterGenericDataCallback");
    if (participant == nullptr || !gOperations->registerDataHandler(participant, "Camera", feccInfoCb, &s))
        ZET_LOG_ERROR(Cat(), "Registration for FECC GLIX events failed");
}

// Announces the roles the settings give this client. As endpoint it publishes its camera by both
// routes, through the conference client and as a Glix transaction; as controller it subscribes to
// the list of endpoints. Failures are logged at most, and the caller isn't told.
void AppFeccSubscribeNotifyFeccEvent(void) {
    State &s = S();
    AppLogic *logic;
    AppGlixClient *glix;
    ZetCsConfClient *client = AppFeccGetConfClient();
    {
        ZetMutexGuard guard(&s.lock);
        // Both Glix requests below have to leave on the "Camera" channel, even if the last
        // notification switched to "Recording".
        s.dataId = 1;
        logic = s.logic;
        glix = s.glix;
    }
    if (AppFeccSetting(logic, AppConfigurationGetFeccEndpoint, 0)) {
        if (client == nullptr || !ZetCsConfClientCameraPublish(client, ZET_TRUE, kCameraId, kCameraName, "unknown",
                                                               3, "", 1))
            ZET_LOG_ERROR(Cat(), "Failed to publish camera");
        AppGlixTransaction *publish =
            glix != nullptr ? AppGlixPublishCapabilitiesTransactionCreate(glix, kCameraName) : nullptr;
        // A request that was sent is closed later by glixEvent, on its response or its timeout.
        // One that wasn't sent gets neither, so it is closed here; the subscription follows the
        // same rule.
        if (publish != nullptr && !AppGlixTransactionSendRequest(publish))
            Close(publish);
    }
    if (AppFeccSetting(logic, AppConfigurationGetFeccController, 1)) {
        AppGlixTransaction *subscribe =
            glix != nullptr ? AppGlixEventSubscribeTransactionCreate(glix, GLIX_SUBSCRIBE_FECC_ENDPOINT_UPDATE,
                                                                     ZET_TRUE)
                            : nullptr;
        if (subscribe == nullptr) {
            ZET_LOG_ERROR(Cat(), "Failed to subscribe FECC GLIX event notifications - create transaction failed");
        } else if (!AppGlixTransactionSendRequest(subscribe)) {
            ZET_LOG_ERROR(Cat(), "Failed to subscribe FECC GLIX event notifications - send failed");
            Close(subscribe);
        }
    }
}

void AppFeccClearSelectedParticipant(void) {
    State &s = S();
    ZetMutexGuard guard(&s.lock);
    ForgetRemembered(s);
}

void AppFeccConferenceEnded(void) { LeaveConference(S()); }

// Shuts the module down. The Glix client goes first, while the conference may still be open, then
// the conference. Clearing s.glix under the lock keeps the data callbacks from handing it more
// data while it is being destroyed.
void AppFeccUninit(void) {
    State &s = S();
    AppGlixClient *glix;
    {
        ZetMutexGuard guard(&s.lock);
        glix = s.glix;
        s.glix = nullptr;
    }
    // Stopped outside the lock: its thread may be inside a callback waiting for it.
    if (glix != nullptr)
        AppGlixClientDestroy(glix);
    LeaveConference(s);
    ZetMutexGuard guard(&s.lock);
    s.logic = nullptr;
    s.serverFecc = false;
    s.webcast = s.recording = 0;
}

// Takes over a privacy change reported by the logic, without asking the renderer. A URI that isn't
// in the list changes nothing and sends no event.
void AppFeccSetParticipantState(AppLogic *logic, const char *uri, uint8_t privacy) {
    if (uri == nullptr)
        return;
    State &s = S();
    Outbox out(logic);
    ZetMutexGuard guard(&s.lock);
    for (uint32_t i = 0; i < s.count; ++i) {
        if (strcmp(s.list[i].uri, uri) != 0)
            continue;
        s.list[i].privacy = privacy;
        if (s.rememberedSet && strcmp(s.remembered, uri) == 0) {
            AddStatus(out, NORVU_CLIENT_FECC_STATUS_USER_IN_PRIVACY, uri);
            ForgetRemembered(s);
        }
        AddListCount(s, out);
        return;
    }
}

// Sends a camera command along one of three ways: back to the page when the URI is its own, by
// Glix when the server delivered the list, otherwise through the conference client. True means
// that the command was accepted for its way, not that it arrived; a failed send is logged and
// still gives true.
ZetBool AppFeccSendCameraControl(AppLogic *logic, const void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(NorvuClientInEventControlCamera))
        return ZET_FALSE;
    NorvuClientInEventControlCamera in;
    // Copied first, as the record comes as untyped memory of unknown alignment. The CopyCut calls
    // then make sure that the texts end within their fields.
    memcpy(&in, record, sizeof in);
    char uri[APP_FECC_URI_SIZE], id[APP_FECC_VISCA_HALF], data[APP_FECC_VISCA_HALF];
    CopyCut(uri, sizeof uri, in.uri, kUriChars);
    CopyCut(id, sizeof id, in.commandId, kTextChars);
    CopyCut(data, sizeof data, in.commandData, kTextChars);
    const uint32_t command = in.cameraCommand;

    State &s = S();
    bool serverFecc;
    char remembered[APP_FECC_URI_SIZE];
    AppGlixClient *glix;
    {
        ZetMutexGuard guard(&s.lock);
        if (!s.valid) {
            ZET_LOG_WARNING(Cat(), "send cmd will invalid");
            return ZET_FALSE;
        }
        serverFecc = s.serverFecc;
        // With nobody remembered just the NUL of the empty literal is copied. The full size would
        // read past the end of that literal.
        memcpy(remembered, s.rememberedSet ? s.remembered : "", s.rememberedSet ? sizeof remembered : 1);
        glix = s.glix;
        if (serverFecc)
            s.dataId = 1;
    }
    const std::string pid = OwnId(logic);
    // Comes before the choice of route, so driving the own camera needs no network and sends the
    // command to the page unchanged.
    if (IsOwn(pid, uri)) {
        // The page drives its own camera.
        Outbox out(logic);
        AddCameraControl(out, uri, command, id, data);
        return ZET_TRUE;
    }
    if (serverFecc) {
        const uint32_t code = GlixCode(command);
        // Commands without a Glix form are refused on this route. This includes VISCA_RESPONSE,
        // which the conference client route below does accept.
        if (command == NORVU_CLIENT_CAMERA_COMMAND_POSITION || code == APPGLIX_CAMERA_NONE) {
            ZET_LOG_ERROR(Cat(), "Bad command: %i to participantID %s", int(command), uri);
            return ZET_FALSE;
        }
        const bool visca = code == APPGLIX_CAMERA_VISCA_COMMAND;
        AppGlixTransaction *indication =
            glix != nullptr ? AppGlixRemoteControlTransactionCreate(glix, pid.c_str(), uri, code,
                                                                    visca && id[0] ? id : nullptr,
                                                                    visca && data[0] ? data : nullptr)
                            : nullptr;
        if (indication != nullptr && !AppGlixTransactionSendIndication(indication))
            Close(indication);
        return ZET_TRUE;
    }
    ZetCsConfClient *client = AppFeccGetConfClient();
    // Relies on the numeric order of the commands: the six directions come up to ZOOM_OUT, with
    // the pan commands lowest. A new direction has to respect that order or this test and isPan go
    // wrong.
    if (command <= NORVU_CLIENT_CAMERA_COMMAND_ZOOM_OUT) {
        const ZetCsConfMsgParserCameraPanType pan =
            command == NORVU_CLIENT_CAMERA_COMMAND_PAN_RIGHT ? ZetCsConfMsgParserCameraPanType_Right
                                                             : ZetCsConfMsgParserCameraPanType_Left;
        const ZetCsConfMsgParserCameraTiltType tilt = command == NORVU_CLIENT_CAMERA_COMMAND_TILT_UP
                                                          ? ZetCsConfMsgParserCameraTiltType_Up
                                                          : ZetCsConfMsgParserCameraTiltType_Down;
        const ZetCsConfMsgParserCameraZoomType zoom = command == NORVU_CLIENT_CAMERA_COMMAND_ZOOM_IN
                                                          ? ZetCsConfMsgParserCameraZoomType_In
                                                          : ZetCsConfMsgParserCameraZoomType_Out;
        // The three values above are computed for each command, also where they make no sense;
        // these flags decide which one is passed. For TILT_DOWN pan comes out as Left and zoom as
        // Out, but just the tilt pointer is non-null.
        const bool isPan = command <= NORVU_CLIENT_CAMERA_COMMAND_PAN_LEFT;
        const bool isTilt = command == NORVU_CLIENT_CAMERA_COMMAND_TILT_UP ||
                            command == NORVU_CLIENT_CAMERA_COMMAND_TILT_DOWN;
        const bool isZoom = !isPan && !isTilt;
        // A direction command may leave the URI empty to mean the participant remembered from
        // video mode 2. The Glix and VISCA ways use the URI as given.
        const char *target = uri[0] != '\0' ? uri : remembered;
        if (client == nullptr ||
            !ZetCsConfClientCameraDefaultControlStart(client, target, kCameraId, isPan ? &pan : nullptr,
                                                      isTilt ? &tilt : nullptr, isZoom ? &zoom : nullptr, nullptr,
                                                      330))
            ZET_LOG_ERROR(Cat(), "failed to send start command");
        return ZET_TRUE;
    }
    if (command == NORVU_CLIENT_CAMERA_COMMAND_VISCA_COMMAND || command == NORVU_CLIENT_CAMERA_COMMAND_VISCA_RESPONSE) {
        // Builds the payload that ViscaReceived takes apart: id from offset 0 and data from
        // APP_FECC_VISCA_HALF. The zero fill ends both halves with a NUL, since neither text
        // exceeds 127 characters.
        uint8_t bytes[APP_FECC_VISCA_SIZE] = {};
        memcpy(bytes, id, strlen(id));
        memcpy(bytes + APP_FECC_VISCA_HALF, data, strlen(data));
        ZetDataBuffer buffer;
        if (ZetDataBufferConstruct(&buffer, bytes, sizeof bytes, ZetAllocatorGetDefault()) == nullptr) {
            ZET_LOG_ERROR(Cat(), "failed to create DataBuffer");
            return ZET_FALSE;
        }
        if (command == NORVU_CLIENT_CAMERA_COMMAND_VISCA_COMMAND) {
            if (client == nullptr || !ZetCsConfClientCameraViscaControlCommand(client, uri, kCameraId, &buffer))
                ZET_LOG_ERROR(Cat(), "failed to send visca passthrough command");
        } else if (client == nullptr ||
                   !ZetCsConfClientCameraViscaControlResponse(client, uri, kCameraId, &buffer)) {
            ZET_LOG_ERROR(Cat(), "failed to send visca passthrough response");
        }
        // Reached after a failed send as well, so the buffer is released on each path that
        // constructed it.
        ZetDataBufferDestruct(&buffer);
        return ZET_TRUE;
    }
    ZET_LOG_WARNING(Cat(), "invalid cmd: %i", int(command));
    return ZET_FALSE;
}

// Applies a layout mode (action 0) or a pin (action 100) to the participant's first video source
// and reports the outcome to the page. A participant who is unknown or has no video, a mode above
// 4 or another action all count as failure; the page still gets the done event, with isSet 0.
ZetBool AppFeccSetParticipantVideoMode(AppLogic *logic, const void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(NorvuClientInEventPinParticipant))
        return ZET_FALSE;
    NorvuClientInEventPinParticipant in;
    memcpy(&in, record, sizeof in);
    char uri[APP_FECC_URI_SIZE];
    CopyCut(uri, sizeof uri, in.uri, kUriChars);
    const uint32_t action = in.videoMode, mode = in.pinMode;
    State &s = S();
    ZetAppRenderer *renderer;
    {
        ZetMutexGuard guard(&s.lock);
        renderer = s.renderer;
    }
    bool success = false;
    {
        // The snapshot lives in a scope of its own, so its source references are released before
        // the module lock is taken and the event is sent.
        const Participants participants(renderer);
        const Participants::Item *item = participants.Find(uri);
        if (item != nullptr && mode <= 4 && item->firstVideo.impl != nullptr) {
            if (action == 0)
                success = gOperations->setVideoMode(renderer, &item->firstVideo, mode) != ZET_FALSE;
            else if (action == 100)
                success = gOperations->pinVideo(renderer, &item->firstVideo, mode) != ZET_FALSE;
            else
                ZET_LOG_WARNING(Cat(), "Unknown action type %d", int(action));
        }
    }
    if (!success)
        ZET_LOG_DEBUG(Cat(), "Failed to set video mode of %s to %i", uri, int(mode));
    // Pinning leaves the remembered participant alone. Otherwise mode 2 remembers this one if it
    // succeeded and keeps the former one if it failed, while another mode forgets it whether or
    // not it succeeded.
    if (action != 100) {
        ZetMutexGuard guard(&s.lock);
        if (mode != 2) {
            ForgetRemembered(s);
        } else if (success) {
            memcpy(s.remembered, uri, sizeof uri);
            s.rememberedSet = true;
        }
    }
    NorvuClientOutEventPinParticipantDone done{};
    memcpy(done.uri, uri, sizeof uri);
    done.pinMode = mode;
    done.isSet = success ? 1 : 0;
    Outbox out(logic);
    out.Add(NORVU_CLIENT_OUT_EVENT_PIN_PARTICIPANT_DONE, done);
    return success ? ZET_TRUE : ZET_FALSE;
}

// The recipient is null because the message is meant for the whole conference. Text longer than
// the page's own chat record is cut to fit it.
ZetBool AppFeccSendBroadcastTextMessage(const char *text) {
    ZetCsConfClient *client = AppFeccGetConfClient();
    if (client == nullptr) {
        ZET_LOG_INFO(Cat(), "Ignoring broadcast chat message - logicPlus is invalid");
        return ZET_FALSE;
    }
    if (text == nullptr || text[0] == '\0') {
        ZET_LOG_INFO(Cat(), "Ignoring invalid broadcast chat message");
        return ZET_FALSE;
    }
    char message[sizeof(NorvuClientInEventGroupChat)];
    CopyCut(message, sizeof message, text, sizeof message - 1);
    if (!ZetCsConfClientTextMessageSend(client, nullptr, message)) {
        ZET_LOG_INFO(Cat(), "Failed to send broadcast text message");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool AppFeccSendPrivateTextMessage(const void *record, uint32_t size) {
    ZetCsConfClient *client = AppFeccGetConfClient();
    if (client == nullptr) {
        ZET_LOG_INFO(Cat(), "Ignoring private chat message - logicPlus is invalid");
        return ZET_FALSE;
    }
    // Zeroed first: a missing record or one of the wrong size leaves URI and message empty, and
    // the test below rejects it without a separate size error.
    NorvuClientInEventPrivateChat in{};
    if (record != nullptr && size == sizeof in)
        memcpy(&in, record, sizeof in);
    char uri[APP_FECC_URI_SIZE], message[sizeof in.message];
    CopyCut(uri, sizeof uri, in.uri, kUriChars);
    CopyCut(message, sizeof message, in.message, sizeof message - 1);
    if (uri[0] == '\0' || message[0] == '\0') {
        ZET_LOG_INFO(Cat(), "Ignoring private invalid chat message");
        return ZET_FALSE;
    }
    if (!ZetCsConfClientTextMessageSend(client, uri, message)) {
        ZET_LOG_INFO(Cat(), "Failed to send private text message");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// The result tells whether the event belongs to this module, not whether it succeeded. A camera
// command that was refused still gives true, so the caller can tell handled events from foreign
// ones.
ZetBool AppFeccOnGuiEvent(AppLogic *logic, const AppLogicEvent *event) {
    switch (event->type) {
    case NORVU_CLIENT_IN_EVENT_CONTROL_CAMERA:
        AppFeccSendCameraControl(logic, event->parameter, event->size);
        return ZET_TRUE;
    case NORVU_CLIENT_IN_EVENT_SET_PARTICIPANT_VIDEO_MODE:
        AppFeccSetParticipantVideoMode(logic, event->parameter, event->size);
        return ZET_TRUE;
    case NORVU_CLIENT_IN_EVENT_GROUP_CHAT: {
        // The record's text is read only up to its end.
        char text[sizeof(NorvuClientInEventGroupChat)] = {};
        // A record of the wrong size leaves text empty, and AppFeccSendBroadcastTextMessage then
        // refuses it.
        if (event->parameter != nullptr && event->size == sizeof text)
            CopyCut(text, sizeof text, static_cast<const char *>(event->parameter), sizeof text - 1);
        AppFeccSendBroadcastTextMessage(text);
        return ZET_TRUE;
    }
    case NORVU_CLIENT_IN_EVENT_PRIVATE_CHAT:
        AppFeccSendPrivateTextMessage(event->parameter, event->size);
        return ZET_TRUE;
    default:
        return ZET_FALSE;
    }
}

// Fills the page's record with the participants that can be shown: those the renderer knows by
// name and that aren't the page itself. The identifier and the renderer are read before the lock,
// as in RebuildFrom.
int32_t AppFeccOnGuiGetFeccListRequest(AppLogic *logic, void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(NorvuClientRequestFeccList)) {
        ZET_LOG_ERROR(Cat(), "AppFeccOnGuiGetFeccListRequest:Parameter size is invalid!");
        return NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE;
    }
    State &s = S();
    ZetAppRenderer *renderer;
    {
        ZetMutexGuard guard(&s.lock);
        renderer = s.renderer;
    }
    const std::string pid = OwnId(logic);
    const Participants participants(renderer);
    NorvuClientRequestFeccList list;
    memcpy(&list, record, sizeof list);
    list.numberParticipants = 0;
    {
        ZetMutexGuard guard(&s.lock);
        if (!s.rememberedSet)
            list.feccParticipantIndex = APP_FECC_MAX_PARTICIPANTS;
        for (uint32_t i = 0; i < s.count; ++i) {
            Entry &e = s.list[i];
            const Participants::Item *item = IsOwn(pid, e.uri) ? nullptr : participants.Find(e.uri);
            if (item == nullptr || item->name.empty())
                continue;
            const uint8_t actual = item->video ? 0 : 1;
            // The renderer's present state wins over the stored flag. The correction is kept in
            // the list, so later counts use it, but no event is sent for it here.
            if (actual != e.privacy) {
                ZET_LOG_INFO(Cat(), "Invalid privacy mode for fecc participant %s. Local = %u and actual = %u", e.uri,
                             unsigned(e.privacy), unsigned(actual));
                e.privacy = actual;
            }
            // n counts the entries given out and falls behind i when some are skipped. If entry 0
            // has no name and entry 1 is the remembered one, it lands at position 0 and
            // feccParticipantIndex becomes 0.
            const uint32_t n = list.numberParticipants++;
            memcpy(list.uri[n], e.uri, sizeof e.uri);
            CopyCut(list.name[n], sizeof list.name[n], item->name.c_str(), kTextChars);
            list.privacyMode[n] = e.privacy;
            if (s.rememberedSet && strcmp(s.remembered, e.uri) == 0)
                list.feccParticipantIndex = n;
        }
    }
    memcpy(record, &list, sizeof list);
    return NORVU_CLIENT_REQUEST_RESULT_DONE;
}

// The record is two bytes, recording first and webcast second. Both are read under one lock, so
// they belong to the same moment.
int32_t AppFeccOnGuiGetGeneralConferenceInfoRequest(AppLogic *, void *record, uint32_t size) {
    if (record == nullptr || size != 2) {
        ZET_LOG_ERROR(Cat(), "AppFeccOnGuiGetGeneralConferenceDataRequest:Parameter size is invalid!");
        return NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE;
    }
    State &s = S();
    ZetMutexGuard guard(&s.lock);
    auto *bytes = static_cast<uint8_t *>(record);
    bytes[0] = s.recording;
    bytes[1] = s.webcast;
    return NORVU_CLIENT_REQUEST_RESULT_DONE;
}

// Receives what arrives on the "Camera" channel and feeds it to the Glix client, whose events come
// back through glixEvent. Holding the lock during the call keeps AppFeccUninit from taking the
// client away meanwhile. The data needs no NUL, as its length goes along.
ZetBool feccInfoCb(const char *, char *data, uint32_t length, void *, void *) {
    ZET_LOG_DEBUG(Cat(), "FECC Info Rcvd: %.*s", int(length), data != nullptr ? data : "");
    State &s = S();
    ZetMutexGuard guard(&s.lock);
    if (s.glix != nullptr && data != nullptr)
        AppGlixClientReceiveData(s.glix, data, length);
    return ZET_TRUE;
}

// Sorts general data by name: "Recording", in upper or lower case, carries Glix messages, and the
// rest goes to the conference client, which calls the callbacks set in AppFeccConfClientInit.
void GeneralConferenceDataCb(ZetLocalParticipant *participant, const char *senderUri, const char *name,
                             const char *content, void *) {
    State &s = S();
    ZetCsConfClient *client;
    // Held by pointer because the Use has to be made inside the locked block but last until after
    // the call below. A callback run by that call must not end the conference, since
    // LeaveConference would wait for this Use.
    std::unique_ptr<Use> use;
    {
        ZetMutexGuard guard(&s.lock);
        if (!s.valid) {
            ZET_LOG_ERROR(Cat(), "logicPlus is invalid, data: %s", content != nullptr ? content : "");
            return;
        }
        ZET_LOG_DEBUG(Cat(), "General Conf data: %s", content != nullptr ? content : "");
        if (name != nullptr && strcasecmp(name, "Recording") == 0) {
            if (s.glix != nullptr && content != nullptr)
                AppGlixClientReceiveData(s.glix, content, strlen(content));
            return;
        }
        if (!s.confClientBuilt)
            return;
        client = &s.confClient;
        use = std::make_unique<Use>(s);
    }
    // The conference client calls back into the module: no module lock held.
    ZetCsConfClientGenericDataReceived(client, participant, senderUri, name, content, nullptr);
}

// The outgoing side of the Glix client. The participant and channel are copied under the lock and
// the Use keeps the participant in place during the send, which runs without the lock. Outside a
// conference the message is dropped.
void glixSend(const char *text, ZetSizeT length, void *, AppGlixTransaction *) {
    ZET_LOG_DEBUG(Cat(), "Send: %.*s", int(length), text);
    State &s = S();
    ZetLocalParticipant *participant;
    uint32_t dataId;
    std::unique_ptr<Use> use;
    {
        ZetMutexGuard guard(&s.lock);
        if (!s.valid) {
            ZET_LOG_ERROR(Cat(), "AppFecc glixSend request is ignored: LogicPlus is not valid");
            return;
        }
        participant = s.participant;
        dataId = s.dataId;
        use = std::make_unique<Use>(s);
    }
    uint32_t result;
    if (dataId == 1) {
        result = gOperations->sendApplicationData(participant, "Camera", text, length);
    } else if (dataId == 2) {
        // text comes with a length and needn't end in a NUL, while sendGenericData takes no
        // length.
        const std::string copy(text, length); // generic data travels as a terminated text
        result = gOperations->sendGenericData(participant, "Recording", copy.c_str());
    } else {
        ZET_LOG_ERROR(Cat(), "GlixSend: dataId %d is unknown", int(dataId));
        return;
    }
    // Zero is success. A failure is just logged, because this function has no result through which
    // the Glix client could learn of it.
    if (result != 0)
        ZET_LOG_INFO(Cat(),
                     "FeccEndPointUpdate subscribe GLIX message send required for 2.1.4 backward compatibility "
                     "failed(%d) - server might be of newer version",
                     int(result));
}

// Sees to it that each transaction ends: EventNotify answers it or closes it, RemoteControl closes
// it, and the remaining cases close it here. A new case has to do the same, or the transaction
// stays open.
void glixEvent(uint32_t event, AppGlixTransaction *transaction, void *) {
    ZET_LOG_DEBUG(Cat(), "GLIX Event: %i", int(event));
    switch (event) {
    case APPGLIX_EVENT_TRANSACTION_TIMEOUT:
        ZET_LOG_WARNING(Cat(), "Transaction %d timed out\n", transaction != nullptr ? int(transaction->number) : 0);
        Close(transaction);
        break;
    case APPGLIX_EVENT_REQUEST_EVENTNOTIFY:
        EventNotify(transaction);
        break;
    case APPGLIX_EVENT_RESPONSE_EVENTSUBSCRIBE:
        ZET_LOG_DEBUG(Cat(), "Received APPGLIX_EVENT_RESPONSE_EVENTSUBSCRIBE event");
        Close(transaction);
        break;
    case APPGLIX_EVENT_RESPONSE_PUBLISHCAPABILITIES:
        ZET_LOG_DEBUG(Cat(), "Received APPGLIX_EVENT_RESPONSE_PUBLISHCAPABILITIES event");
        Close(transaction);
        break;
    case APPGLIX_EVENT_INDICATION_REMOTECONTROL:
        RemoteControl(transaction);
        break;
    default:
        ZET_LOG_INFO(Cat(), "Received unexpected event %d", int(event));
        Close(transaction);
        break;
    }
}
