/*
 * Carries out the page's requests for sharing, self-view, camera privacy, layout and label on the
 * capturer and the renderer, and turns the renderer's callbacks into out-events.
 * AppShareOnGuiEvent and AppShareOnRequest pick the handler, which takes the shared hold on the
 * application objects before it touches them. Steps that follow, such as setting the receive limit
 * again, come after that hold has ended. currentShare and appShareSourceBuilt say which share runs
 * and are set once it has started. AppShareRegisterRendererReports must have run on a renderer
 * before its reports can reach the page.
 */
#include "app/AppShare.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetTime.h"
#include "app/AppCallObjects.h"
#include "app/AppDeviceSelect.h"
#include "app/AppFecc.h"
#include "app/AppLogicStatistics.h"
#include "app/AppRawFrame.h"
#include "app/AppShareWindows.h"
#include "client/ZetLocalParticipant.h"
#include "appframework/ZetAppRendererView.h"
#include "appframework/ZetWindow.h"
#include "video/ZetVideoFormat.h"
#include "video/ZetVideoFrame.h"

namespace {

ZetNamedLogCategory gAppShareCategory("App");

// A share value of 0 asks for the page-fed source, 1 to 5 for the desktop with index value - 1,
// and from 6 on the value is itself the window handle.
constexpr uint32_t kFirstWindowShare = 6;
constexpr uint32_t kShareFailed = 33;
// AppShareReportShare copies up to this many bytes into the out-event's URI field, so the limit
// must not grow beyond that field.
constexpr uint32_t kUriMax = 256;
constexpr ZetTime kDoubleClickGap = 500000000; // ns

// The last mouse down not yet paired (0: none), and whether the window
// reports double clicks itself: one memory per process.
std::atomic<ZetTime> gLastMouseDown{0};
// Once set it stays set until AppShareResetDoubleClick, and the pairing by time is off for every
// window of the process.
std::atomic<bool> gWindowCountsClicks{false};

bool AppShareJoined(const AppLogic *logic) { return logic->state.load() == APP_STATE_JOINED; }

// The receive limit again with its current value: the shares shown change what it allows.
void ReapplyReceiveLimit(AppLogic *logic) { SetReceiveLimitKbps(logic, GetReceiveLimitKbps(logic)); }

const char *Flag(bool on) { return on ? "ZET_TRUE" : "ZET_FALSE"; }

// Both kinds at once: a monitor or window share started while the page-fed
// source was built must not outlive the unshare.
void StopRunningShare(AppLogic *logic, ZetAppObj *o) {
    // The exchange reads and clears the running share in one step, so two callers cannot both stop
    // the same one. A value of 3 stops a desktop share, 6 or more a window share, and 0 nothing.
    AppShareReleaseApplicationSource(logic, o);
    const uint32_t current = logic->currentShare.exchange(0);
    if (current >= kFirstWindowShare)
        ZetAppCapturerStopWindowShare(&o->capturer);
    else if (current != 0)
        ZetAppCapturerStopDesktopShare(&o->capturer);
}

// Runs on the timer's own thread. The semaphore serves as a sleep that can be cut short: a release
// before the delay is over means the timer was dropped, and running out of time means the event is
// due. The camera is not touched here; the event is posted to the logic instead.
int32_t CameraTimerEntry(ZetThread *, void *argument) {
    auto *logic = static_cast<AppLogic *>(argument);
    AppLogic::AppCameraTimer &timer = logic->cameraTimer;
    if (ZetSemaphoreWait(&timer.wake, timer.delay))
        return 0; // dropped
    // After a successful post running stays true, so new timers are refused until the thread is
    // released through AppLogicJoinCameraTimer or AppLogicDropCameraTimer.
    if (!OnEvent(logic, APP_EVENT_SOURCE_INTERNAL, timer.event, nullptr, 0)) {
        ZET_LOG_ERROR(gAppShareCategory.Get(), "The delayed camera %s could not be posted",
                      timer.event == APP_INTERNALEVENT_DELAYED_START_CAMERA ? "start" : "stop");
        // No handler will join it: the next start or the drop does.
        timer.running = false;
    }
    return 0;
}

void ReleaseCameraTimer(AppLogic::AppCameraTimer &timer) {
    if (!timer.built)
        return;
    // The thread goes first because it may still be using the semaphore. The built flag makes a
    // second release do nothing.
    ZetThreadDestruct(&timer.thread);
    ZetSemaphoreDestruct(&timer.wake);
    timer.built = 0;
    timer.running = false;
}

} // namespace

// At most one delayed start or stop exists at a time, and a pending one is never replaced: a stop
// asked for while a start is pending is refused. False means that this call has scheduled nothing.
ZetBool AppLogicStartCameraTimer(AppLogic *logic, ZetBool start, ZetTime delay) {
    AppLogic::AppCameraTimer &timer = logic->cameraTimer;
    if (timer.running) {
        ZET_LOG_WARNING(gAppShareCategory.Get(), "A delayed camera start or stop is already pending");
        return ZET_FALSE;
    }
    // A timer whose event could not be posted is no longer running but still built; its thread and
    // semaphore are released here before they are constructed again.
    ReleaseCameraTimer(timer);
    // Event and delay are written before the thread starts, because the thread reads them without
    // a lock.
    timer.event = start ? APP_INTERNALEVENT_DELAYED_START_CAMERA : APP_INTERNALEVENT_DELAYED_STOP_CAMERA;
    timer.delay = delay;
    if (ZetSemaphoreConstruct(&timer.wake) == nullptr) {
        ZET_LOG_ERROR(gAppShareCategory.Get(), "ZetSemaphoreConstruct() returned error!");
        return ZET_FALSE;
    }
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    if (ZetThreadConstruct(&timer.thread, "AppLogicCameraTimerThread", priority, 0, CameraTimerEntry, logic) ==
        nullptr) {
        ZET_LOG_ERROR(gAppShareCategory.Get(), "ZetThreadConstruct() returned error!");
        // The built flag is still 0 here, so ReleaseCameraTimer would skip the semaphore; it has
        // to be destructed by hand.
        ZetSemaphoreDestruct(&timer.wake);
        return ZET_FALSE;
    }
    // Both flags are set before the start. The failure branch needs built for its release to do
    // anything, and a thread with a short delay may already clear running, which a later
    // assignment would undo.
    timer.built = 1;
    timer.running = true;
    if (!ZetThreadStart(&timer.thread)) {
        ZET_LOG_ERROR(gAppShareCategory.Get(), "ZetThreadStart() returned error!");
        ReleaseCameraTimer(timer);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// For the handler of the delayed event: once the thread has posted, this releases it and lets
// AppLogicStartCameraTimer accept the next request.
void AppLogicJoinCameraTimer(AppLogic *logic) { ReleaseCameraTimer(logic->cameraTimer); }

void AppLogicDropCameraTimer(AppLogic *logic) {
    AppLogic::AppCameraTimer &timer = logic->cameraTimer;
    if (!timer.built)
        return;
    // The wake comes before the release so that the thread leaves its wait at once instead of
    // sitting out the delay. It cancels a delay that is still running; a wait that has already run
    // out is past cancelling.
    ZetSemaphoreRelease(&timer.wake);
    ReleaseCameraTimer(timer);
}

void AppLogicApplyRendererLabel(AppLogic *logic, ZetAppRenderer *renderer) {
    static const uint8_t kText[3] = {250, 250, 250}, kBackground[3] = {50, 50, 50};
    ZetAppRendererSetLabel(renderer, logic->label, kText, kBackground);
}

// Does nothing when no source is built, so callers need not check. The participant lets go of the
// source before the reference is given back, and both pointer and flag are reset so that a later
// share can build it anew.
void AppShareReleaseApplicationSource(AppLogic *, ZetAppObj *o) {
    if (!o->appShareSourceBuilt)
        return;
    if (o->localParticipant != nullptr)
        ZetLocalParticipantRemoveLocalSource(o->localParticipant, &o->appShareSource);
    ZetLocalSourceImplRemoveReference(o->appShareSource.impl);
    o->appShareSource.impl = nullptr;
    o->appShareSourceBuilt = 0;
}

// Starts the share that value names, replacing the running one. Asking for 0 while the page-fed
// source alone is built stops nothing and builds nothing, so the source keeps its number. Asking
// for 0 during a window share stops that share first and then builds the source; asking for a
// window while the source is built removes the source. Outside the joined state the request is
// dropped without a message.
void Share(AppLogic *logic, uint32_t value) {
    {
        AppLogicAppObjReader reader(logic);
        ZetAppObj *o = reader.get();
        if (o == nullptr || !AppShareJoined(logic))
            return;
        ZET_LOG_DEBUG(gAppShareCategory.Get(), "shareWindow: %08lx, window: %08lx, appShareSourceBuilt: %u",
                      (unsigned long)logic->currentShare.load(), (unsigned long)value, (unsigned)o->appShareSourceBuilt);
        // The page-fed source stays when it is asked for again.
        if (logic->currentShare != 0 || (o->appShareSourceBuilt && value != 0))
            StopRunningShare(logic, o);
        if (value >= kFirstWindowShare) {
            // Whatever ran before has been stopped by now. currentShare is set only once the
            // capturer has accepted, so after a failure it stays 0 and a later Unshare does not
            // stop a share that never began.
            if (!ZetAppCapturerStartWindowShare(&o->capturer, (ZetScreenWindow)value, "windowName")) {
                ZET_LOG_ERROR(gAppShareCategory.Get(), "ZetAppCapturerStartWindowShare() returned error!");
                AppLogicSendUserMessage(logic, 0, kShareFailed);
                return;
            }
            logic->currentShare = value;
        } else if (value != 0) {
            // Desktops are counted from 1 in the request and from 0 in the capturer: value 2
            // starts desktop 1.
            if (!ZetAppCapturerStartDesktopShare(&o->capturer, value - 1)) {
                ZET_LOG_ERROR(gAppShareCategory.Get(), "ZetAppCapturerStartDesktopShare() returned error!");
                AppLogicSendUserMessage(logic, 0, kShareFailed);
                return;
            }
            logic->currentShare = value;
        } else if (!o->appShareSourceBuilt) {
            if (o->localParticipant == nullptr ||
                ZetLocalSourceConstruct(&o->appShareSource, ZET_MEDIA_TYPE_APPLICATION, "Application", o,
                                        o->localParticipant, o->allocator) == nullptr) {
                ZET_LOG_ERROR(gAppShareCategory.Get(), "Failed to share application source");
                return;
            }
            if (ZetLocalParticipantAddLocalSource(o->localParticipant, &o->appShareSource) != 0) {
                ZET_LOG_ERROR(gAppShareCategory.Get(), "Failed to share application source");
                // The source was constructed but not added, so its reference is given back here.
                // AppShareReleaseApplicationSource would not do it, as the built flag is not set
                // yet.
                ZetLocalSourceImplRemoveReference(o->appShareSource.impl);
                o->appShareSource.impl = nullptr;
                return;
            }
            // Set last: the frame handlers take this flag as proof that the participant has the
            // source and that it has a number to send under.
            o->appShareSourceBuilt = 1;
        }
    }
    // The failed starts have returned above. The block before this line has ended the hold on the
    // objects, so the limit is set without it.
    if (!logic->roomSystem)
        ReapplyReceiveLimit(logic);
    ZET_LOG_INFO(gAppShareCategory.Get(), "Share started");
}

// Can be called with no share running: both stops then do nothing, and the receive limit is still
// set again.
void Unshare(AppLogic *logic) {
    {
        AppLogicAppObjReader reader(logic);
        ZetAppObj *o = reader.get();
        if (o == nullptr || !AppShareJoined(logic))
            return;
        StopRunningShare(logic, o);
    }
    ReapplyReceiveLimit(logic);
    ZET_LOG_INFO(gAppShareCategory.Get(), "Share stopped");
}

namespace {

// The record is a head followed directly by the packed pixels. A frame is dropped without a log
// entry unless Share has built the page-fed source, so the page has to start that share first.
void OnRawFrame(AppLogic *logic, const AppLogicEvent *event) {
    // The record's size was checked against its pixels when it was posted.
    if (!logic->roomSystem || event->parameter == nullptr || event->size < sizeof(NorvuClientInEventRawFrame))
        return;
    // Held until the frame is sent, so that neither the source nor the session can go away in
    // between.
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr || !o->appShareSourceBuilt || o->localParticipant == nullptr)
        return;
    NorvuClientInEventRawFrame head;
    // The head is copied out because the event's bytes need not be aligned for the structure.
    memcpy(&head, event->parameter, sizeof head);
    AppSendRawFrame(static_cast<const uint8_t *>(event->parameter) + sizeof head, head.height, head.width,
                    &o->localParticipant->mediaSession, ZetLocalSourceGetNumber(&o->appShareSource),
                    logic->allocator);
}

// Formats of 12 bits a pixel: the posting checked the record for exactly
// that many bytes. Any other code would read past the copy ("*420" would
// even take the page's bytes for an image record).
constexpr const char *kPageFrameFormats[] = {"I420", "IYUV", "YV12", "NV12", "NV21"};

// Like OnRawFrame it sends to the page-fed source and drops the frame while there is none. The
// format and both sides are checked before an image is built over the page's bytes, because the
// image takes its plane sizes from them.
void OnGuiSendShareFrame(AppLogic *logic, const AppLogicEvent *event) {
    if (event->parameter == nullptr || event->size < sizeof(NorvuClientInEventSendFrame))
        return;
    NorvuClientInEventSendFrame head;
    memcpy(&head, event->parameter, sizeof head);
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr || !o->appShareSourceBuilt || o->localParticipant == nullptr)
        return;
    ZetMediaFormat format;
    // The page's code is made into a format and compared by value with formats built from the
    // allowed codes, so both sides of the comparison have gone through the library.
    ZetMediaFormatConstruct(&format, head.format);
    bool known = false;
    for (const char *code : kPageFrameFormats) {
        ZetMediaFormat allowed;
        known = known || ZetMediaFormatConstructFromString(&allowed, code)->value == format.value;
    }
    // Odd sides need rounded-up chroma rows and columns beyond the checked size.
    const int32_t height = (int32_t)head.height;
    // A picture of 1280 x 721 is refused here. The test also catches a negative odd height, since
    // its remainder is -1 and not 0.
    if (!known || head.width % 2 != 0 || height % 2 != 0) {
        ZET_LOG_ERROR(gAppShareCategory.Get(), "ZetMediaFormatConstruct failed");
        return;
    }
    ZetYuv420Image image;
    if (ZetYuv420ImageConstructUsingMediaFormat(&image, &format,
                                                static_cast<const uint8_t *>(event->parameter) + sizeof head,
                                                (int32_t)head.width, (int32_t)head.width, height,
                                                logic->allocator, logic->allocator) == nullptr) {
        ZET_LOG_ERROR(gAppShareCategory.Get(), "ZetYuv420ImageConstructUsingMediaFormat failed");
        return;
    }
    AppSendImageFrame(&image, &o->localParticipant->mediaSession, ZetLocalSourceGetNumber(&o->appShareSource),
                      logic->allocator);
    ZetYuv420ImageDestruct(&image);
}

// The public layout event changes nothing but the number of preferred participants. A number above
// 1 is logged and treated as 1, not refused.
void OnLayoutChange(AppLogic *logic, uint32_t numPreferred) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr || !AppShareJoined(logic))
        return;
    if (numPreferred > 1) {
        ZET_LOG_INFO(gAppShareCategory.Get(),
                     "Invalid request to change layout with number of preferred participants = %u", numPreferred);
        numPreferred = 1;
    }
    ZetAppRendererSetNumPreferredParticipants(&o->renderer, (int32_t)numPreferred);
}

// The private layout event also sets how many participants are shown, and keeps both choices in
// the application objects. It touches the receive limit last, because the participants shown
// change what the limit allows.
void LayoutChange(AppLogic *logic, const NorvuClientPrivateInEventLayout &layout) {
    bool call;
    {
        AppLogicAppObjReader reader(logic);
        ZetAppObj *o = reader.get();
        if (o == nullptr || !AppShareJoined(logic))
            return;
        uint32_t preferred = layout.preferred;
        if (preferred > 1) {
            ZET_LOG_INFO(gAppShareCategory.Get(),
                         "Invalid request to change layout with number of preferred participants = %u", preferred);
            preferred = 1;
        }
        o->preferredLayout = (uint8_t)preferred;
        ZetAppRendererSetNumPreferredParticipants(&o->renderer, (int32_t)preferred);
        uint32_t toShow = layout.numToShow;
        // The page's maximum caps the number to show, except that 16 means no cap: 9 to show with
        // a maximum of 4 gives 4, while 20 with a maximum of 16 stays 20.
        if (layout.maxParticipants != 16 && toShow > layout.maxParticipants)
            toShow = layout.maxParticipants;
        // With flag 0 and a maximum of 1 the number to show is ignored: even 0 gives one
        // participant. The renderer is then also told to look at its receive bandwidth again.
        if (layout.flag == 0 && layout.maxParticipants == 1) {
            ZetAppRendererSetMaxParticipants(&o->renderer, 1);
            ZetAppRendererOnReceiveBandwidthChange(&o->renderer);
        } else {
            ZetAppRendererSetMaxParticipants(&o->renderer, toShow);
        }
        // Taken from the page's maximum, not from the number to show, and held to the renderer's
        // own limit: a maximum of 9 with a limit of 4 keeps 4.
        o->participantsShown = std::min(layout.maxParticipants, o->rendererParticipantLimit.load());
        // Remembered while the objects are held, since they may not be read once the reader is
        // gone.
        call = o->localParticipant != nullptr;
    }
    if (call && !logic->roomSystem)
        ReapplyReceiveLimit(logic);
}

} // namespace

// Mode 0 stops the self-view, 1 and 2 start it, and a larger mode is treated as 2. The corrected
// mode is what gets kept, stored and reported, so a request for 5 is answered with 2. A call
// outside the joined state changes nothing and sends no out-event.
void Preview(AppLogic *logic, uint32_t mode, uint32_t position) {
    {
        AppLogicAppObjReader reader(logic);
        ZetAppObj *o = reader.get();
        if (o == nullptr || !logic->appObjExists.load() || !AppShareJoined(logic))
            return;
        if (mode > 2) {
            ZET_LOG_INFO(gAppShareCategory.Get(), "illegal preview mode passed to Preview()");
            mode = 2;
        }
        if (mode != 0) {
            ZetAppRendererSetPreviewMode(&o->renderer, mode);
            ZetAppCapturerStartPreview(&o->capturer, &o->renderer);
            // Position counts only on a room system, where 0 maps to ZET_TRUE and any other value
            // to ZET_FALSE.
            if (logic->roomSystem)
                ZetAppRendererSetPreviewPosition(&o->renderer, position == 0 ? ZET_TRUE : ZET_FALSE);
            ZET_LOG_INFO(gAppShareCategory.Get(), "Self-view started");
        } else {
            ZetAppCapturerStopPreview(&o->capturer);
            ZET_LOG_INFO(gAppShareCategory.Get(), "Self-view stopped");
        }
    }
    // Kept for mode 0 as well, so that the configuration and the page learn of a stop just as of a
    // start.
    logic->previewMode = mode;
    if (logic->configuration != nullptr)
        AppConfigurationSetSelfViewPIPStatus(logic->configuration, mode);
    const NorvuClientOutEventPreview out{mode};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_PREVIEW, &out, sizeof out);
}

// The flag is set whenever there is a local participant, even before the call is joined; the
// camera is stopped only in the joined state. PrivacyOff is stricter and does nothing at all
// outside that state.
void PrivacyOn(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr || o->localParticipant == nullptr)
        return;
    logic->videoMuted = 1;
    if (AppShareJoined(logic)) {
        ZetAppCapturerStopVideo(&o->capturer);
        ZET_LOG_INFO(gAppShareCategory.Get(), "Privacy mode on");
    }
}

// The inner block merely checks the conditions; its hold has ended before StartVideoCapt runs.
void PrivacyOff(AppLogic *logic) {
    {
        AppLogicAppObjReader reader(logic);
        ZetAppObj *o = reader.get();
        if (o == nullptr || o->localParticipant == nullptr || !AppShareJoined(logic))
            return;
    }
    // Either flag is reason enough to start the camera. With neither set it is taken to be running
    // already and is not started a second time.
    if (logic->videoMuted || logic->videoMutedByServer) {
        // The flag stays set while the camera does not run.
        if (!StartVideoCapt(logic))
            return;
        logic->videoMuted = 0;
    }
    ZET_LOG_INFO(gAppShareCategory.Get(), "Privacy mode off");
}

namespace {

// A camera on the capturer and a local participant: the camera itself is switched.
bool CanSwitchCamera(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    return o != nullptr && o->localParticipant != nullptr && ZetAppCapturerGetCamera(&o->capturer) != nullptr;
}

// Without a camera or a local participant there is nothing to stop or start, so the wish is only
// noted in videoMuted. CanSwitchCamera has given up its hold before PrivacyOn or PrivacyOff takes
// its own.
void SwitchPrivacy(AppLogic *logic, bool on) {
    if (CanSwitchCamera(logic)) {
        ZET_LOG_DEBUG(gAppShareCategory.Get(), on ? "calling PrivacyOn()" : "calling PrivacyOff()");
        if (on)
            PrivacyOn(logic);
        else
            PrivacyOff(logic);
    } else {
        logic->videoMuted = on ? 1 : 0;
    }
}

} // namespace

// The user's side of the video mute. While the server's mute is in force the camera is not
// switched, and the out-event reports the flag as it stands.
void SetVideoPrivacy(AppLogic *logic, ZetBool mute) {
    ZET_LOG_INFO(gAppShareCategory.Get(), "video mute flag is %s", Flag(mute != ZET_FALSE));
    if (!logic->videoMutedByServer)
        SwitchPrivacy(logic, mute != ZET_FALSE);
    // The user flag is copied from what was reached, not from what was asked: if the camera fails
    // to start, videoMuted stays 1, and both this flag and the page get 1.
    logic->videoMutedByUser = logic->videoMuted.load();
    const NorvuClientOutEventMuted out{logic->videoMuted, {}, 0};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_MUTED_VIDEO, &out, sizeof out);
}

// The server's mute is kept apart from the user's. A user who has muted stays muted through a
// server mute and unmute, because the camera is switched only when videoMutedByUser is clear.
// Repeating the state already in force switches nothing.
void SetVideoMuteByServer(AppLogic *logic, ZetBool mute) {
    ZET_LOG_INFO(gAppShareCategory.Get(),
                 "server mute/unmute triggered for video - server mute action is <%s>, with the current local mute "
                 "flag being <%s>",
                 mute ? "MUTE" : "UNMUTE", logic->videoMutedByUser ? "MUTED" : "UNMUTED");
    ZET_LOG_INFO(gAppShareCategory.Get(), " current server mute flag for video is <%s>",
                 logic->videoMutedByServer ? "MUTED" : "UNMUTED");
    if (mute && !logic->videoMutedByServer) {
        if (!logic->videoMutedByUser)
            SwitchPrivacy(logic, true);
        logic->videoMutedByServer = 1;
    } else if (!mute && logic->videoMutedByServer) {
        // The camera is switched before the server flag is cleared: PrivacyOff looks at that flag,
        // and would have one reason less to start the camera if it were already 0.
        if (!logic->videoMutedByUser)
            SwitchPrivacy(logic, false);
        logic->videoMutedByServer = 0;
    }
    // Sent on every call, also when nothing changed, so the page always gets an answer to the
    // server's action.
    const NorvuClientOutEventMuted out{logic->videoMutedByServer, {}, 0};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_VIDEO, &out, sizeof out);
}

// Works on the record alone: it writes the current shares into it, works out the new current
// number and returns what to hide and show, which OnGuiSetWindowShares then carries out on the
// renderer. Numbers in the record count from 1 with 0 for none; plan.show is an index from 0 with
// -1 for none, hence the - 1 in the cases below.
AppWindowSharesPlan AppWindowSharesSelect(NorvuClientRequestWindowShares *record, const AppWindowShare *shares,
                                          uint32_t count) {
    const uint32_t type = record->requestType;
    const int32_t given = record->currApp;
    // The numbers the page gave, read before the list is written over.
    char previous[sizeof record->remoteAppUri[0]] = "";
    // Both arrays start filled with zeros and are copied into one byte short of their size, so
    // they are terminated even when the page's text is not. A number outside 1 to
    // APP_WINDOW_SHARES_MAX leaves the text empty, which matches no share.
    char wanted[sizeof record->remoteAppUri[0]] = "";
    // Share numbers are the entries' own indexes: entry 0 means none and is never read or written.
    if (given > 0 && given <= (int32_t)APP_WINDOW_SHARES_MAX)
        memcpy(previous, record->remoteAppUri[given], sizeof previous - 1);
    if (record->newApp > 0 && record->newApp <= (int32_t)APP_WINDOW_SHARES_MAX)
        memcpy(wanted, record->remoteAppUri[record->newApp], sizeof wanted - 1);
    // Copied out because the stop case clears the record's field, while the text is still logged
    // at the end.
    char eventUri[sizeof record->eventUri];
    memcpy(eventUri, record->eventUri, sizeof eventUri - 1);
    eventUri[sizeof eventUri - 1] = '\0';
    if (count > APP_WINDOW_SHARES_MAX)
        count = APP_WINDOW_SHARES_MAX;
    // True when the share that ended is the one that was shown. An empty previous URI is ruled out
    // first, since it would otherwise equal an empty event URI.
    const bool previousStopped = previous[0] != '\0' && strcmp(previous, eventUri) == 0;

    int32_t previousAt = 0, wantedAt = 0; // numbers from 1, 0 when absent
    record->numApp = (int32_t)count;
    for (uint32_t i = 0; i < count; ++i) {
        snprintf(record->remoteAppUri[i + 1], sizeof record->remoteAppUri[i + 1], "%s", shares[i].uri);
        snprintf(record->remoteAppName[i + 1], sizeof record->remoteAppName[i + 1], "%s", shares[i].name);
        // Shares are found again by URI because their numbers move when one ends. With A, B, C and
        // C shown as 3, the end of B leaves A, C, and previousAt becomes 2. If a URI occurs twice,
        // the first one counts.
        if (previousAt == 0 && previous[0] != '\0' && strcmp(shares[i].uri, previous) == 0)
            previousAt = (int32_t)i + 1;
        if (wantedAt == 0 && wanted[0] != '\0' && strcmp(shares[i].uri, wanted) == 0)
            wantedAt = (int32_t)i + 1;
    }
    AppWindowSharesPlan plan{ZET_FALSE, -1};
    switch (type) {
    case NORVU_CLIENT_WINDOW_SHARES_CHANGE_SHARING_WINDOW:
        // Everything is hidden first, then the wanted share is shown. If it has ended meanwhile,
        // wantedAt is 0, show becomes -1 and nothing is displayed.
        plan.hideAll = ZET_TRUE;
        record->currApp = wantedAt;
        record->newApp = 0;
        plan.show = wantedAt - 1;
        break;
    case NORVU_CLIENT_WINDOW_SHARES_TOGGLE_SHARING_WINDOW:
        plan.hideAll = ZET_TRUE;
        if (count != 0) {
            // Steps through the shares and then through a state with none shown. With three shares
            // the numbers go 0, 1, 2, 3 and back to 0, because 4 is past the count; there show is
            // -1 and everything stays hidden.
            const int32_t next = previousAt + 1;
            record->currApp = next <= (int32_t)count ? next : 0;
            plan.show = record->currApp - 1;
        }
        break;
    case NORVU_CLIENT_WINDOW_SHARES_STOP_SHARING_WINDOW:
        plan.hideAll = previousStopped ? ZET_TRUE : ZET_FALSE;
        if (count == 0) {
            record->currApp = 0;
        } else if (previousStopped) {
            // The old number is kept if it still exists, which moves on to the following share: B
            // ending in A, B, C leaves A, C, and number 2 is now C. If the last one ended, 3 is
            // past the count of 2 and the choice falls back to 1.
            record->currApp = given >= 1 && given <= (int32_t)count ? given : 1;
            plan.show = record->currApp - 1;
            // The end has been dealt with; cleared, so that the same record sent again is not
            // taken for another stop.
            memset(record->eventUri, 0, sizeof record->eventUri);
        } else {
            // Some other share ended. The shown one stays on screen and merely gets its new
            // number.
            record->currApp = previousAt;
        }
        break;
    default:
        // Any other type is a plain query: the list and the shown share's number are brought up to
        // date, and nothing is hidden or shown.
        record->currApp = previousAt;
        break;
    }
    ZET_LOG_DEBUG(gAppShareCategory.Get(), "EXIT requestType: %i, numApp: %i, newApp: %i, currApp: %i", (int)type,
                  (int)record->numApp, (int)record->newApp, (int)record->currApp);
    ZET_LOG_DEBUG(gAppShareCategory.Get(), "Previous App: %s", previous);
    ZET_LOG_DEBUG(gAppShareCategory.Get(), "eventUri: %s", eventUri);
    for (uint32_t i = 0; i < count; ++i)
        ZET_LOG_DEBUG(gAppShareCategory.Get(), "%i) %s (%s)", (int)i + 1, shares[i].uri, shares[i].name);
    return plan;
}

namespace {

// Answers both the get and the set request; the record's requestType decides whether anything
// changes. The exact size is required because the answer is written into the same record.
int32_t OnGuiSetWindowShares(AppLogic *logic, void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(NorvuClientRequestWindowShares))
        return NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE;
    auto *shares = static_cast<NorvuClientRequestWindowShares *>(record);
    const uint32_t state = logic->state.load();
    {
        AppLogicAppObjReader reader(logic);
        ZetAppObj *o = reader.get();
        if (o == nullptr || (state != APP_STATE_JOINING && state != APP_STATE_JOINED)) {
            // The page gets a record that says no shares instead of its own old numbers.
            shares->numApp = shares->currApp = shares->newApp = 0;
            return NORVU_CLIENT_REQUEST_RESULT_FAILED;
        }
        ZetVector_ZetRemoteSource sources;
        ZetVector_ZetRemoteSourceConstructDefault(&sources, logic->allocator);
        ZetAppRendererGetApplicationSources(&o->renderer, &sources);
        uint32_t count = (uint32_t)ZetContainers::VectorSize(&sources);
        if (count > APP_WINDOW_SHARES_MAX)
            count = APP_WINDOW_SHARES_MAX;
        AppWindowShare list[APP_WINDOW_SHARES_MAX];
        // These strings own the URI text that list merely points to, so they must outlive
        // AppWindowSharesSelect. Only the first count of them are constructed, and the same number
        // is destructed below.
        ZetString uris[APP_WINDOW_SHARES_MAX];
        for (uint32_t i = 0; i < count; ++i) {
            ZetRemoteParticipantImpl *participant = sources.begin[i].impl->participant.impl;
            ZetStringConstructDefault(&uris[i], logic->allocator);
            ZetUriToString(&participant->uri, &uris[i]);
            list[i] = AppWindowShare{ZetStringCStr(&uris[i]), ZetStringCStr(&participant->name)};
        }
        const AppWindowSharesPlan plan = AppWindowSharesSelect(shares, list, count);
        // Hiding runs over all the listed shares, the chosen one included, so showing has to come
        // after it.
        for (uint32_t i = 0; i < count; ++i) {
            if (plan.hideAll)
                ZetAppRendererSetVideoMode(&o->renderer, &sources.begin[i], 0);
        }
        // The index is checked against the sources as well, so -1 and a number past the list show
        // nothing.
        if (plan.show >= 0 && (uint32_t)plan.show < count)
            ZetAppRendererSetVideoMode(&o->renderer, &sources.begin[plan.show], 1);
        for (uint32_t i = 0; i < count; ++i)
            ZetStringDestruct(&uris[i]);
        ZetVector_ZetRemoteSourceDestruct(&sources);
    }
    ReapplyReceiveLimit(logic);
    return NORVU_CLIENT_REQUEST_RESULT_DONE;
}

// An unknown label type is logged and still answered as done, with the old label kept. A type 0
// label is stored in the logic even without application objects.
int32_t OnGuiSetLabel(AppLogic *logic, const void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(NorvuClientRequestSetLabel))
        return NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE;
    NorvuClientRequestSetLabel label;
    memcpy(&label, record, sizeof label);
    if (label.type != 0) {
        ZET_LOG_DEBUG(gAppShareCategory.Get(), "NorvuClientRequestSetLabel - Unknown labelID %d", (int)label.type);
        return NORVU_CLIENT_REQUEST_RESULT_DONE;
    }
    // The length is looked for within the field less one byte, so a longer or unterminated text is
    // cut and the 0 always has room.
    const size_t n = strnlen(label.label, sizeof logic->label - 1);
    memcpy(logic->label, label.label, n);
    logic->label[n] = '\0';
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o != nullptr) {
        AppLogicApplyRendererLabel(logic, &o->renderer);
        // The names are drawn with the label: switched off and on to redraw them.
        if (AppShareJoined(logic) && logic->configuration != nullptr &&
            AppConfigurationIsShowConfParticipantNameEnabled(logic->configuration)) {
            ZetAppRendererShowParticipantNames(&o->renderer, ZET_FALSE);
            ZetAppRendererShowParticipantNames(&o->renderer, ZET_TRUE);
        }
    }
    return NORVU_CLIENT_REQUEST_RESULT_DONE;
}

int32_t OnGuiSetRenderingMode(AppLogic *logic, const void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(uint32_t))
        return NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE;
    uint32_t mode;
    memcpy(&mode, record, sizeof mode);
    ZET_LOG_ERROR(gAppShareCategory.Get(), "PWC got change 3");
    ZET_LOG_INFO(gAppShareCategory.Get(), "will set rendering mode in logic object");
    AppLogicAppObjReader reader(logic);
    if (reader.get() != nullptr && mode > 1)
        ZET_LOG_WARNING(gAppShareCategory.Get(), "Rendering mode %u!", mode);
    return NORVU_CLIENT_REQUEST_RESULT_DONE;
}

// The size must match exactly, and the record is copied, so the caller gets an aligned structure.
// On false, out is untouched and must not be used.
template <class T> bool AppShareRecord(const AppLogicEvent *event, T *out) {
    if (event->parameter == nullptr || event->size != sizeof(T))
        return false;
    memcpy(out, event->parameter, sizeof(T));
    return true;
}

} // namespace

// Tells the page twice about each change: first the private event with the bare text, then the
// public one with a fixed-size record. A URI of more than 256 bytes is logged and neither is sent,
// so the two cannot disagree.
void AppShareReportShare(AppLogic *logic, const char *uri, ZetBool added) {
    const size_t length = strlen(uri);
    if (length > kUriMax) {
        ZET_LOG_ERROR(gAppShareCategory.Get(), added ? "ShareAddEvent - URI is too long = %u" : "ShareRemEvent - URI is too long = %u",
                      (unsigned)length);
        return;
    }
    // The terminating 0 is sent along: a URI of 20 characters makes 21 bytes.
    AppLogicSendOutEvent(logic, added ? NORVU_CLIENT_PRIVATE_OUT_EVENT_SHARE_ADDED : NORVU_CLIENT_PRIVATE_OUT_EVENT_SHARE_REMOVED,
                         uri, (uint32_t)length + 1);
    // The record starts as zeros, so what follows a shorter URI is already cleared.
    NorvuClientOutEventShare out{};
    memcpy(out.URI, uri, length);
    AppLogicSendOutEvent(logic, added ? NORVU_CLIENT_OUT_EVENT_ADD_SHARE : NORVU_CLIENT_OUT_EVENT_REMOVE_SHARE, &out,
                         sizeof out);
}

void ReportParticipantsChanged(AppLogic *logic, uint32_t count) {
    AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_PARTICIPANTS_CHANGED, &count, sizeof count);
    const NorvuClientOutEventParticipantsChanged out{count};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_PARTICIPANTS_CHANGED, &out, sizeof out);
}

// Forgets both the pending mouse down and the finding that the window counts clicks, so pairing by
// time starts afresh.
void AppShareResetDoubleClick(void) {
    gLastMouseDown.store(0);
    gWindowCountsClicks.store(false);
}

// Makes double clicks for windows that do not report them. Downs at 1.0 s and 1.3 s give the
// window's count and then 2; downs at 1.0 s and 1.7 s are not a pair, and the second becomes the
// first of a possible new one. Call it once per mouse down, since each call changes the memory.
uint32_t AppShareMouseDownCount(uint32_t count) {
    if (count == 2) {
        // A window that reports 2 by itself needs no pairing. Without this flag, its later clicks
        // would be paired a second time.
        gWindowCountsClicks.store(true);
        return count;
    }
    if (gWindowCountsClicks.load())
        return count;
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    // The exchange stores this down and fetches the one before in one step.
    const ZetTime last = gLastMouseDown.exchange(now);
    if (last != 0 && now - last <= kDoubleClickGap) {
        // The pair is used up: a third quick click starts over and does not make a second double
        // click.
        gLastMouseDown.store(0);
        return 2;
    }
    return count;
}

// The answer says whether the event type belongs here, not whether it worked: a record of the
// wrong size is dropped, yet still gives ZET_TRUE so that no one else handles it.
ZetBool AppShareOnGuiEvent(AppLogic *logic, const AppLogicEvent *event) {
    switch (event->type) {
    case NORVU_CLIENT_IN_EVENT_SHARE: {
        NorvuClientInEventShare share;
        if (AppShareRecord(event, &share))
            Share(logic, share.window);
        return ZET_TRUE;
    }
    case NORVU_CLIENT_IN_EVENT_UNSHARE: {
        Unshare(logic);
        // The page is told that processing has ended even when there was no share to stop, so it
        // need not wait for an answer that depends on the state.
        const uint32_t ended = NORVU_CLIENT_IN_EVENT_UNSHARE;
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_END_PROCESSING, &ended, sizeof ended);
        return ZET_TRUE;
    }
    case NORVU_CLIENT_IN_EVENT_PREVIEW: {
        NorvuClientInEventPreview preview;
        if (AppShareRecord(event, &preview))
            Preview(logic, preview.previewMode, preview.reserved4);
        return ZET_TRUE;
    }
    case NORVU_CLIENT_IN_EVENT_MUTE_VIDEO: {
        NorvuClientInEventMute mute;
        if (AppShareRecord(event, &mute))
            SetVideoPrivacy(logic, mute.willMute ? ZET_TRUE : ZET_FALSE);
        return ZET_TRUE;
    }
    case NORVU_CLIENT_IN_EVENT_LAYOUT: {
        NorvuClientInEventLayout layout;
        if (AppShareRecord(event, &layout))
            OnLayoutChange(logic, layout.numPreferred);
        return ZET_TRUE;
    }
    case NORVU_CLIENT_PRIVATE_IN_EVENT_LAYOUT: {
        NorvuClientPrivateInEventLayout layout;
        if (AppShareRecord(event, &layout))
            LayoutChange(logic, layout);
        return ZET_TRUE;
    }
    case NORVU_CLIENT_IN_EVENT_RAW_FRAME:
        OnRawFrame(logic, event);
        return ZET_TRUE;
    case NORVU_CLIENT_IN_EVENT_SEND_FRAME:
        OnGuiSendShareFrame(logic, event);
        return ZET_TRUE;
    case NORVU_CLIENT_PRIVATE_IN_EVENT_GET_WINDOWS_EXT: {
        NorvuClientPrivateInEventGetWindowsExt request;
        if (AppShareRecord(event, &request))
            AppSendWindowsExt(&request, logic, AppSendWindowsExtResponse);
        return ZET_TRUE;
    }
    default:
        return ZET_FALSE;
    }
}

// The return value says whether the request was taken, and the outcome is in result. For an
// unknown request result is left as it was.
ZetBool AppShareOnRequest(AppLogic *logic, uint32_t request, void *record, uint32_t size, int32_t *result) {
    switch (request) {
    case NORVU_CLIENT_REQUEST_GET_WINDOW_SHARES:
    case NORVU_CLIENT_REQUEST_SET_WINDOW_SHARES:
        *result = OnGuiSetWindowShares(logic, record, size);
        return ZET_TRUE;
    case NORVU_CLIENT_REQUEST_SET_LABEL:
        *result = OnGuiSetLabel(logic, record, size);
        return ZET_TRUE;
    case NORVU_CLIENT_REQUEST_SET_RENDERING_MODE:
        *result = OnGuiSetRenderingMode(logic, record, size);
        return ZET_TRUE;
    case NORVU_CLIENT_REQUEST_GET_WINDOWS_AND_DESKTOPS:
        *result = AppShareGetWindowsAndDesktops(record, size);
        return ZET_TRUE;
    default:
        return ZET_FALSE;
    }
}

namespace {

AppLogic *LogicOf(void *userData) { return static_cast<AppLogic *>(userData); }

// The URI of the source's participant as text; false when it cannot be made.
bool ParticipantUri(AppLogic *logic, const ZetRemoteSource *source, ZetString *uri) {
    // On success the caller owns the string and must destruct it. On failure it has been
    // destructed here already, so the caller just returns.
    ZetStringConstructDefault(uri, logic->allocator);
    if (source == nullptr || source->impl == nullptr || source->impl->participant.impl == nullptr ||
        ZetUriToString(&source->impl->participant.impl->uri, uri) == nullptr) {
        ZET_LOG_ERROR(gAppShareCategory.Get(), "ZetStringConstruct() returned error!");
        ZetStringDestruct(uri);
        return false;
    }
    return true;
}

// Shared by the added and removed callbacks. If the participant's URI cannot be made into text,
// the page gets no event for this share.
void ReportShare(AppLogic *logic, const ZetRemoteSource *source, ZetBool added) {
    ZetString uri;
    if (!ParticipantUri(logic, source, &uri))
        return;
    AppShareReportShare(logic, ZetStringCStr(&uri), added);
    ZetStringDestruct(&uri);
}

uint32_t OnShareAdded(ZetAppRenderer *, ZetRemoteSource *source, void *userData) {
    ReportShare(LogicOf(userData), source, ZET_TRUE);
    return 0; // shown when the page picks it (request 100501)
}

void OnShareRemoved(ZetAppRenderer *, ZetRemoteSource *source, void *userData) {
    ReportShare(LogicOf(userData), source, ZET_FALSE);
}

// A participant's camera came or went: the far-end camera list follows its privacy.
void OnSourceChanged(AppLogic *logic, ZetMediaType type, const ZetRemoteSource *source, uint8_t privacy) {
    if (type != ZET_MEDIA_TYPE_VIDEO)
        return;
    ZetString uri;
    if (!ParticipantUri(logic, source, &uri))
        return;
    // Privacy is 0 when the camera source was added and 1 when it was removed; sources of other
    // types have returned above.
    AppFeccSetParticipantState(logic, ZetStringCStr(&uri), privacy);
    ZetStringDestruct(&uri);
}

void OnSourceAdded(ZetAppRenderer *, ZetMediaType type, ZetRemoteSource *source, void *userData) {
    OnSourceChanged(LogicOf(userData), type, source, 0);
}

void OnSourceRemoved(ZetAppRenderer *, ZetMediaType type, ZetRemoteSource *source, void *userData) {
    OnSourceChanged(LogicOf(userData), type, source, 1);
}

// Registered for both arrival and departure. The number is asked of the renderer each time instead
// of being counted up and down, so a missed report cannot leave it wrong.
void OnParticipantsChanged(ZetAppRenderer *r, ZetRemoteParticipant *, void *userData) {
    AppLogic *logic = LogicOf(userData);
    ZetVector_ZetRemoteParticipant participants;
    ZetVector_ZetRemoteParticipantConstructDefault(&participants, logic->allocator);
    ZetAppRendererGetRemoteParticipants(r, &participants);
    const uint32_t count = (uint32_t)ZetContainers::VectorSize(&participants);
    ZetVector_ZetRemoteParticipantDestruct(&participants);
    ReportParticipantsChanged(logic, count);
}

void AppShareOnResize(ZetAppRenderer *, uint32_t width, uint32_t height, void *userData) {
    AppLogic *logic = LogicOf(userData);
    // A rectangle of four zeros was never set and stays that way; an empty new size leaves it
    // alone too. The page is told the size in either case.
    const bool rectSet = logic->videoRect[0] != 0 || logic->videoRect[1] != 0 || logic->videoRect[2] != 0 ||
                         logic->videoRect[3] != 0;
    if (rectSet && width != 0 && height != 0) {
        // The upper left corner stays and the far corner moves: 100, 50, 740, 410 resized to 1280
        // x 720 becomes 100, 50, 1380, 770.
        logic->videoRect[2] = logic->videoRect[0] + (int32_t)width;
        logic->videoRect[3] = logic->videoRect[1] + (int32_t)height;
    }
    const NorvuClientOutEventVideoAreaResized out{width, height};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_VIDEO_AREA_RESIZED, &out, sizeof out);
}

NorvuClientOutEventMouse_ MouseRecord(const ZetWindowMouseEvent *mouse) {
    NorvuClientOutEventMouse_ out{};
    out.button = (uint32_t)mouse->button;
    out.count = (uint32_t)mouse->clickCount;
    out.xPos = mouse->x;
    out.yPos = mouse->y;
    out.shift = mouse->shift;
    out.ctrl = mouse->control;
    out.alt = mouse->alt;
    return out;
}

// The guard for the floating-window reports: a double click or a closed window matters here only
// if it showed an application share. The source is checked for null before its type is read.
bool ShowsApplicationShare(const ZetAppRendererWindowEventInfo *info) {
    return info != nullptr && info->kind == 2 && info->source.impl != nullptr &&
           info->source.impl->source.type == ZET_MEDIA_TYPE_APPLICATION;
}

// Passes the renderer's window input on to the page. Two cases do more: a double click on an
// application share changes how it is shown, and the end of a window showing one is reported.
void OnWindowEvent(ZetAppRenderer *r, ZetWindowEvent event, void *eventData,
                   const ZetAppRendererWindowEventInfo *info, void *userData) {
    AppLogic *logic = LogicOf(userData);
    switch (event) {
    case ZET_WINDOW_EVENT_KEY_DOWN:
    case ZET_WINDOW_EVENT_KEY_UP: {
        const ZetWindowKeyEvent *key = static_cast<const ZetWindowKeyEvent *>(eventData);
        if (key == nullptr)
            return;
        const bool down = event == ZET_WINDOW_EVENT_KEY_DOWN;
        // A key up carries a repeat count of 0, whatever the window gave.
        const NorvuClientOutEventKeyboard_ out{(uint32_t)key->virtualKey, down ? (uint32_t)key->repeatCount : 0};
        AppLogicSendOutEvent(logic, down ? NORVU_CLIENT_OUT_EVENT_KEYDOWN : NORVU_CLIENT_OUT_EVENT_KEYUP, &out,
                             sizeof out);
        return;
    }
    case ZET_WINDOW_EVENT_MOUSE_DOWN: {
        const ZetWindowMouseEvent *mouse = static_cast<const ZetWindowMouseEvent *>(eventData);
        if (mouse == nullptr)
            return;
        const NorvuClientOutEventMouse_ record = MouseRecord(mouse);
        const uint32_t count = AppShareMouseDownCount(record.count);
        if (count == 2 && ShowsApplicationShare(info)) {
            // The mode depends on where the share is now: 4 if docked, 1 if not. This acts on the
            // count after pairing, so it also works in windows that do not report double clicks.
            ZetAppRendererFloatingWindow *floating =
                ZetAppRendererSetVideoMode(r, &info->source, info->docked ? 4 : 1);
            // The window handle is cut to 32 bits to fit the record; 0 says that there is no
            // floating window.
            const NorvuClientOutEventFloatingWindow out{
                floating != nullptr ? (uint32_t)(uintptr_t)ZetWindowGetNativeId(&floating->window) : 0};
            AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_FLOATING_WINDOW, &out, sizeof out);
        }
        NorvuClientOutEventMouse_ out = record;
        // The page gets the paired count, so it sees 2 where the window itself reported a single
        // click. Mouse up and move carry the window's own count.
        out.count = count;
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_MOUSE_DOWN, &out, sizeof out);
        return;
    }
    case ZET_WINDOW_EVENT_MOUSE_UP:
    case ZET_WINDOW_EVENT_MOUSE_MOVE: {
        const ZetWindowMouseEvent *mouse = static_cast<const ZetWindowMouseEvent *>(eventData);
        if (mouse == nullptr)
            return;
        const NorvuClientOutEventMouse_ out = MouseRecord(mouse);
        AppLogicSendOutEvent(logic,
                             event == ZET_WINDOW_EVENT_MOUSE_UP ? NORVU_CLIENT_OUT_EVENT_MOUSE_UP
                                                                : NORVU_CLIENT_OUT_EVENT_MOUSE_MOVE,
                             &out, sizeof out);
        return;
    }
    case ZET_WINDOW_EVENT_DESTROYED:
        if (ShowsApplicationShare(info)) {
            // The same 0 as after docking, so the page needs one rule for a floating window that
            // is gone.
            const NorvuClientOutEventFloatingWindow out{0};
            AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_FLOATING_WINDOW, &out, sizeof out);
        }
        return;
    default:
        return;
    }
}

} // namespace

// The callbacks cast their user data to AppLogic, so the renderer must have been given the logic
// as its user data before any of them can run.
void AppShareRegisterRendererReports(ZetAppRenderer *renderer) {
    ZetAppRendererSetShareAddedCallback(renderer, OnShareAdded);
    ZetAppRendererSetShareRemovedCallback(renderer, OnShareRemoved);
    ZetAppRendererSetRemoteSourceAddedCallback(renderer, OnSourceAdded);
    ZetAppRendererSetRemoteSourceRemovedCallback(renderer, OnSourceRemoved);
    ZetAppRendererSetParticipantAddedCallback(renderer, OnParticipantsChanged);
    ZetAppRendererSetParticipantRemovedCallback(renderer, OnParticipantsChanged);
    ZetAppRendererSetResizeCallback(renderer, AppShareOnResize);
    ZetAppRendererSetWindowEventCallback(renderer, OnWindowEvent);
}

// Without application objects the handle is simply kept for when they are built. With them, a
// change is accepted only in the idle state, because the existing renderer belongs to the old
// window.
void SetGuiWindow(AppLogic *logic, uint64_t window) {
    {
        // The block limits the hold to the check, so it is not held when the objects are destroyed
        // further down.
        AppLogicAppObjReader reader(logic);
        if (reader.get() == nullptr) {
            logic->parentWindow = window;
            return;
        }
    }
    const uint32_t state = logic->state.load();
    if (state != APP_STATE_IDLE) {
        ZET_LOG_WARNING(gAppShareCategory.Get(), "GUI Window handle cannot be changed when in state %d", (int)state);
        return;
    }
    // An unchanged handle returns early, which spares the objects from being destroyed and built
    // again for nothing.
    if (window == logic->parentWindow) {
        ZET_LOG_DEBUG(gAppShareCategory.Get(),
                      "Ignoring the request to change GUI Window handle as window handle remain unchanged (%x)",
                      (unsigned)window);
        return;
    }
    // Stored before the objects go, so that whatever builds the next ones finds the new window.
    logic->parentWindow = window;
    // The next call builds the objects in the new window.
    DestroyZetAppObj(logic);
    ZET_LOG_INFO(gAppShareCategory.Get(), "Using the updated GUI Window handle %p", (void *)(uintptr_t)window);
}
