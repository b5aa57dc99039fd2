// The in-event table and the steps of the in-events that no other module owns.
// Everything runs on the event thread; the application objects are read under
// the logic's shared hold, released before any out-event goes to the page.
#include "app/AppInEvents.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <string>

#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetUri.h"
#include "app/AppAudioControl.h"
#include "app/AppCallFlow.h"
#include "app/AppCallObjects.h"
#include "app/AppConfigurationRequests.h"
#include "app/AppFecc.h"
#include "app/AppLogicSound.h"
#include "app/AppLogicStatistics.h"
#include "app/AppShare.h"
#include "app/AppSignIn.h"
#include "app/NorvuClient.h"
#include "app/NorvuClientPortalDataCache.h"
#include "app/NorvuClientSoap.h"
#include "app/NorvuClientVocabulary.h"
#include "appframework/ZetAppRendererAudio.h"
#include "appframework/ZetAppRendererView.h"
#include "devices/ZetAudioPlaybackDevice.h"
#include "video/ZetYuv420ImageConvert.h"

namespace {

ZetNamedLogCategory gApp("App");
ZetNamedLogCategory gEvents("AppEvents");

// A "continuous" tone is one tone of this length; the event that stops it has no handler in the
// table.
constexpr uint32_t kContinuousToneMs = 120;
constexpr uint32_t kBackgroundMode = 2;
constexpr uint32_t kMaxBackgroundSide = 8192;
// The three job numbers are values of the type word that opens a portal job record. Two are sent
// from here; the guest-link number is compared with the type of a record that the page supplies.
constexpr uint32_t kClientVersionJob = 56;
constexpr uint32_t kGuestLinkJob = 53;
constexpr uint32_t kStartMyMeetingJob = 7;
constexpr uint32_t kLowMemoryMessage = 52;

// A null table selects the real framework calls, so a substitute takes effect by setting this one
// pointer.
const AppInEventsFramework &Framework(AppLogic *logic) {
    return logic->inEvents.framework != nullptr ? *logic->inEvents.framework : *AppInEventsGetDefaultFramework();
}

// May be null, and so may each hook in it; the callers test both before they replace the default
// step.
const AppInEventsHooks *Hooks(AppLogic *logic) { return logic->inEvents.hooks; }

// A copy of the record when it has the size the handler reads.
template <class T> bool Record(const AppLogicEvent *event, T *out) {
    // The size must match exactly: a shorter record would be read past its end, and a longer one
    // has another layout. Handlers return at once on false, before they change any state.
    if (event->parameter == nullptr || event->size != sizeof(T)) {
        ZET_LOG_WARNING(gEvents.Get(), "In-event %u: record of %u bytes ignored", event->type, event->size);
        return false;
    }
    // Copying the bytes makes no demand on the alignment of the parameter. It also means T has to
    // be a plain record.
    memcpy(out, event->parameter, sizeof(T));
    return true;
}

// A text field of a record, cut at its width.
template <size_t n> std::string AppInEventsText(const char (&field)[n]) {
    // strnlen stops at the field's width, so a field filled to its last byte without a terminator
    // is still read correctly.
    return std::string(field, strnlen(field, n));
}

void AppInEventsSendWord(AppLogic *logic, uint32_t event, uint32_t value) {
    AppLogicSendOutEvent(logic, event, &value, sizeof value);
}

// ---- the steps kept here ----

// Video area: the renderer's window always moves, the stored rectangle only
// changes between two rectangles that are not all zero.
void OnResize(AppLogic *logic, AppLogicEvent *event) {
    NorvuRect area;
    if (!Record(event, &area))
        return;
    AppLogicAppObjReader reader(logic);
    if (reader.get() == nullptr)
        return;
    // The sides come from outside: the far edges are clamped, never wrapped.
    const auto edge = [](int32_t start, uint32_t side) {
        // The sum is made in 64 bits: start 100 with side 4294967295 gives 4294967395, which is
        // cut to 2147483647. A negative start works too, as -50 with side 200 gives 150.
        const int64_t end = int64_t{start} + side;
        return static_cast<int32_t>(std::min<int64_t>(end, std::numeric_limits<int32_t>::max()));
    };
    const ZetRect rect{area.xPos, area.yPos, edge(area.xPos, area.width), edge(area.yPos, area.height)};
    // An all-zero videoRect stands for no stored rectangle. This handler does not leave that state
    // by itself; the first real rectangle has to be stored elsewhere.
    const bool stored = std::any_of(std::begin(logic->videoRect), std::end(logic->videoRect),
                                    [](int32_t v) { return v != 0; });
    const bool given = rect.left != 0 || rect.top != 0 || rect.right != 0 || rect.bottom != 0;
    if (stored && given) {
        logic->videoRect[0] = rect.left;
        logic->videoRect[1] = rect.top;
        logic->videoRect[2] = rect.right;
        logic->videoRect[3] = rect.bottom;
    }
    // The renderer gets the rectangle even when nothing was stored, an all-zero one included. The
    // call stays inside the reader's scope because it uses the renderer within the application
    // objects.
    Framework(logic).setVideoWindowPosition(&reader.get()->renderer, &rect);
}

void OnParticipantsLimit(AppLogic *logic, AppLogicEvent *event) {
    NorvuClientInEventParticipantsLimit request;
    if (!Record(event, &request))
        return;
    AppLogicAppObjReader reader(logic);
    if (reader.get() == nullptr)
        return;
    // The page's wish is kept as it came, while the renderer gets the smaller of wish and limit:
    // 16 asked with a limit of 9 gives 9. Without application objects the handler has already
    // returned and the wish is not kept.
    logic->inEvents.requestedParticipantLimit = request.maxNumParticipants;
    Framework(logic).setMaxParticipants(&reader.get()->renderer,
                                        std::min(request.maxNumParticipants, logic->participantLimit));
}

void OnSetParticipantLimit(AppLogic *logic, AppLogicEvent *event) {
    NorvuClientWord bound;
    // Only the bound is stored here; the renderer is not called. OnParticipantsLimit applies it
    // when the next request comes.
    if (Record(event, &bound))
        logic->participantLimit = bound.value;
}

// Window groups of a room system; a null request repeats the last mode.
void WindowGroupRequest(AppLogic *logic, const NorvuClientPrivateInEventSetMonitors *request) {
    // Outside a room system the request ends here, so no mode is stored and no done event is sent.
    if (!logic->roomSystem)
        return;
    AppInEventsState &s = logic->inEvents;
    bool notify = false;
    {
        // This inner block ends the shared hold before the done event goes out below. The notify
        // flag is carried across in a local for that reason.
        AppLogicAppObjReader reader(logic);
        if (reader.get() == nullptr)
            return;
        ZetAppRenderer *renderer = &reader.get()->renderer;
        const AppInEventsFramework &fw = Framework(logic);
        if (request == nullptr) {
            // A repeat takes this fixed pair, not the stored monitorFlags. Any stored mode other
            // than 1 leads here, including the 0 set by AppInEventsInitialize.
            static constexpr uint32_t kFirstOnSecond[2] = {1, 0};
            if (s.monitorMode == 1)
                fw.createWindowGroup(renderer, 1, nullptr);
            else
                fw.createWindowGroup(renderer, 2, kFirstOnSecond);
            return;
        }
        // The mode is stored before it is examined. A value other than 1 or 2 creates no group now
        // but is what a later null request finds.
        s.monitorMode = request->displayMode;
        if (s.monitorMode == 1) {
            fw.createWindowGroup(renderer, 1, nullptr);
        } else if (s.monitorMode == 2) {
            // The flags are copied into the logic's state, so the pointer given to
            // createWindowGroup refers to storage that outlives the request.
            s.monitorFlags[0] = request->monitor[0];
            s.monitorFlags[1] = request->monitor[1];
            fw.createWindowGroup(renderer, 2, s.monitorFlags);
        }
        // Only the low byte counts: 1 asks for the done event, 0x100 does not.
        notify = (request->notify & 0xFFu) != 0;
    }
    if (notify)
        AppInEventsSendWord(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_SET_MONITORS_DONE, 1);
}

// The page's monitor words become a window-group request: two monitors with
// exactly one flag set keep their flags, any other pair gives (0, 1).
void OnSetMonitors(AppLogic *logic, AppLogicEvent *event) {
    NorvuClientInEventSetMonitors monitors;
    if (!Record(event, &monitors))
        return;
    // Zeroing also sets notify to 0, so a request from the page's public event is not answered
    // with the done event.
    NorvuClientPrivateInEventSetMonitors request{};
    if (monitors.numMonitors == 2) {
        request.displayMode = 2;
        const uint32_t first = monitors.monitor[0], second = monitors.monitor[1];
        // (1, 0) passes unchanged, while (1, 1), (0, 0) or a pair with any other value such as (2,
        // 0) becomes (0, 1). The groups thus get exactly one flag set.
        const bool oneOfTwo = (first == 0 && second == 1) || (first == 1 && second == 0);
        request.monitor[0] = oneOfTwo ? first : 0;
        request.monitor[1] = oneOfTwo ? second : 1;
    } else {
        request.displayMode = 1;
    }
    WindowGroupRequest(logic, &request);
}

void OnPrivateSetMonitors(AppLogic *logic, AppLogicEvent *event) {
    // Null is a valid request here and has to be caught first, because Record refuses a null
    // parameter.
    if (event->parameter == nullptr)
        return WindowGroupRequest(logic, nullptr);
    NorvuClientPrivateInEventSetMonitors request;
    if (Record(event, &request))
        WindowGroupRequest(logic, &request);
}

// A tone goes to the speaker and into the microphone signal, or nowhere.
void PlayDialTone(AppLogic *logic, char digit, uint32_t durationMs) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *objects = reader.get();
    if (objects == nullptr)
        return;
    const AppInEventsFramework &fw = Framework(logic);
    ZetAudioPlaybackDevice *speaker = fw.getSpeaker(&objects->renderer);
    // Both devices are looked up before either is used, so a missing microphone also silences the
    // local tone. The user does not hear a digit that was not queued for sending.
    if (fw.getMicrophone(&objects->capturer) == nullptr || speaker == nullptr)
        return;
    fw.addTone(speaker, digit, durationMs);
    fw.queueDtmfTone(&objects->capturer, digit, durationMs);
}

void OnPlayDialTone(AppLogic *logic, AppLogicEvent *event) {
    NorvuClientInEventPlayDialTone tone;
    if (Record(event, &tone))
        PlayDialTone(logic, static_cast<char>(tone.character), tone.argument);
}

void OnStartContinuousDialTone(AppLogic *logic, AppLogicEvent *event) {
    NorvuClientInEventDialTone tone;
    // The length comes from the constant, so this event differs from OnPlayDialTone only in
    // ignoring any duration from the page.
    if (Record(event, &tone))
        PlayDialTone(logic, static_cast<char>(tone.character), kContinuousToneMs);
}

// Four cases: going offline in a call suspends rendering and logs out, while going offline when
// idle stops the EMCP client. Going online when idle restarts that client, and going online in a
// call only clears the flag.
void OnSetOffline(AppLogic *logic, AppLogicEvent *event) {
    NorvuClientInEventSetOffline request;
    if (!Record(event, &request))
        return;
    // Every state but idle counts as a call, so call setup and teardown take the in-call branch
    // too. The state is read once, so that later branches agree even if it changes meanwhile.
    const bool inCall = logic->state.load() != APP_STATE_IDLE;
    AppInEventsState &s = logic->inEvents;
    if (request.offline != 0) {
        if (inCall) {
            {
                // The block limits the shared hold to the rendering call; it is released before
                // Logout runs. Missing application objects skip the suspension but not the logout.
                AppLogicAppObjReader reader(logic);
                if (reader.get() != nullptr)
                    Framework(logic).suspendRendering(&reader.get()->renderer);
            }
            s.offline = 1;
            Logout(logic);
            // Clearing this makes a later return to online, when idle, choose a connection path
            // again before the restart.
            logic->signIn.pathSet = 0;
        } else {
            logic->operations->emcpStop(logic->emcpClient);
            s.offline = 1;
        }
        return;
    }
    if (!inCall) {
        // The path has to be chosen before LogicRestartEmcp; one that is already set is kept.
        if (!logic->signIn.pathSet)
            SetNextEmcpConnectionPath(logic);
        LogicRestartEmcp(logic);
    }
    s.offline = 0;
}

// The portal's client-version job: the address gets its "/" and "services/".
void OnClientVersionOnServer(AppLogic *logic, AppLogicEvent *event) {
    NorvuClientInEventClientVersionOnServer request;
    if (!Record(event, &request))
        return;
    // The closing slash is added first, so that an address ending in "services" is recognised:
    // "portal/services" becomes "portal/services/" and gets no second part. "portal" becomes
    // "portal/services/" as well.
    std::string portal = AppInEventsText(request.portalAddress);
    if (portal.empty() || portal.back() != '/')
        portal += '/';
    if (portal.find("services/") == std::string::npos)
        portal += "services/";
    NorvuClientWsoapRequestClientVersion job{};
    job.head.type = kClientVersionJob;
    job.clientType = request.value;
    job.flag = request.flag;
    // This job goes out with empty user name and password, unlike the jobs from OnWsoap and
    // OnStartMyMeeting.
    logic->operations->soapJob(logic, &job, sizeof job, portal.c_str(), "", "", nullptr);
}

void ReleaseBackground(AppInEventsState &s) {
    // The flag tells whether the image was constructed, so destruction happens once per build and
    // a second call does nothing.
    if (s.backgroundBuilt)
        ZetYuv420ImageDestruct(&s.background);
    s.backgroundBuilt = 0;
}

// The sender hands its pixel block over: it is freed here whatever the sides.
void OnSetBackground(AppLogic *logic, AppLogicEvent *event) {
    AppInEventsState &s = logic->inEvents;
    // A null parameter skips the replacement and hands the existing background to the renderer
    // again.
    if (event->parameter != nullptr) {
        NorvuClientPrivateInEventSetBackground request;
        if (!Record(event, &request))
            return;
        // The record carries the block's address as an integer. The block must come from malloc or
        // a relative of it, because it is released with free below, and the sender must not use it
        // afterwards.
        void *pixels = reinterpret_cast<void *>(static_cast<uintptr_t>(request.pixels));
        // The old image goes before the new one is examined, since both use the same storage. A
        // request with no pixels, with refused sides or with a failed build therefore leaves no
        // background built.
        ReleaseBackground(s);
        const bool sides = request.width > 0 && request.width <= kMaxBackgroundSide && request.height > 0 &&
                           request.height <= kMaxBackgroundSide;
        if (pixels != nullptr && sides) {
            // Rows of width x 4 bytes; at most 8192 x 4 each, so the pitch fits.
            if (ZetYuv420ImageConstructFromArgb(&s.background, static_cast<const uint8_t *>(pixels),
                                                static_cast<int32_t>(request.width * 4),
                                                static_cast<int32_t>(request.width),
                                                static_cast<int32_t>(request.height), logic->allocator,
                                                logic->allocator) != nullptr)
                s.backgroundBuilt = 1;
            else
                ZET_LOG_ERROR(gApp.Get(), "Background of %ux%u could not be built", request.width, request.height);
        } else if (pixels != nullptr) {
            ZET_LOG_WARNING(gApp.Get(), "Background of %ux%u refused", request.width, request.height);
        }
        // Reached by every request that passed Record, whether the image was built, failed or was
        // refused. For a null block free does nothing.
        free(pixels);
    }
    // Without a built image the renderer must not be given the address of background, whose
    // storage then holds no constructed image.
    if (!s.backgroundBuilt)
        return;
    AppLogicAppObjReader reader(logic);
    if (reader.get() != nullptr)
        Framework(logic).setBackground(&reader.get()->renderer, &s.background, kBackgroundMode);
}

void OnLoginCancel(AppLogic *logic, AppLogicEvent *) {
    if (logic->signInState.load() == APP_LOGIN_STATE_IDLE)
        return;
    // The state is reset before the release, so a waiting sign-in that wakes up finds itself
    // cancelled. Released first, it could still read the old state.
    logic->signInState = 0;
    // The semaphore is released only while the wait word says that someone waits. A release
    // without a waiter would be counted and would end the next wait too early.
    if (logic->waitWord.load() == 1)
        ZetSemaphoreRelease(&logic->signInSignal);
}

void OnSetFreezeImage(AppLogic *logic, AppLogicEvent *event) {
    NorvuClientInEventSetFreezeImage request;
    if (!Record(event, &request))
        return;
    AppLogicAppObjReader reader(logic);
    if (reader.get() != nullptr)
        Framework(logic).setFreezeImage(&reader.get()->capturer, request.freeze != 0 ? ZET_TRUE : ZET_FALSE);
}

// A label change for the participant of a URI; a text that does not parse changes nothing.
template <class T> void ChangeLabel(AppLogic *logic, AppLogicEvent *event, bool set) {
    // One body serves both label events: T gives the record's layout and set picks the operation.
    // The two have to agree, as the cast below relies on it.
    T request;
    if (!Record(event, &request))
        return;
    const std::string text = AppInEventsText(request.uri);
    ZetUri uri;
    // Null means that nothing was constructed, so this path returns without the ZetUriDestruct
    // that ends the normal one.
    if (ZetUriConstructCStr(&uri, text.c_str(), logic->allocator) == nullptr) {
        ZET_LOG_WARNING(gApp.Get(), "Participant label: URI \"%s\" does not parse", text.c_str());
        return;
    }
    {
        // The hold covers the renderer call alone. The URI is parsed before it and destroyed after
        // it, also when there are no application objects.
        AppLogicAppObjReader reader(logic);
        if (reader.get() != nullptr) {
            const AppInEventsFramework &fw = Framework(logic);
            if (set) {
                // set is a run-time value, so this branch is compiled for the reset record too,
                // which is why the name is reached through a cast. It runs only when T already is
                // the set-name record.
                const auto *named = reinterpret_cast<const NorvuClientInEventSetDisplayName *>(&request);
                fw.setParticipantLabel(&reader.get()->renderer, &uri, AppInEventsText(named->displayName).c_str());
            } else {
                fw.resetParticipantLabel(&reader.get()->renderer, &uri);
            }
        }
    }
    ZetUriDestruct(&uri);
}
void OnSetDisplayName(AppLogic *logic, AppLogicEvent *event) {
    ChangeLabel<NorvuClientInEventSetDisplayName>(logic, event, true);
}
void OnResetDisplayName(AppLogic *logic, AppLogicEvent *event) {
    ChangeLabel<NorvuClientInEventResetDisplayName>(logic, event, false);
}

// The row for this event has no receipt line; the message logged here takes its place.
void OnGuiSetFontFile(AppLogic *, AppLogicEvent *) {
    ZET_LOG_ERROR(gApp.Get(),
                  "OnGuiSetFontFile: Action not required by this client platform. Failed to set system font!");
}

void OnGuiUndoGuestLogin(AppLogic *logic, AppLogicEvent *) {
    ZET_LOG_INFO(gApp.Get(), "OnGuiEventUndoGuestLogin - reseting emcp after guest login");
    // Both guest marks are cleared before AppSignInRefreshCurrent, and the EMCP reset comes last
    // so that it starts from the refreshed sign-in data.
    logic->signIn.current.guestLogin = 0;
    logic->signIn.guestReplaced = 0;
    AppSignInRefreshCurrent(logic);
    LogicResetEmcp(logic);
}

void OnStopEmcp(AppLogic *logic, AppLogicEvent *) {
    logic->managerStatus = 0;
    logic->operations->emcpStop(logic->emcpClient);
}

// Returns to the user's own sign-in like OnGuiUndoGuestLogin, but leaves guestReplaced alone and
// restarts EMCP instead of resetting it.
void OnRestartEmcpUser(AppLogic *logic, AppLogicEvent *) {
    logic->signIn.current.guestLogin = 0;
    AppSignInRefreshCurrent(logic);
    LogicRestartEmcp(logic);
}

void OnRestartEmcp(AppLogic *logic, AppLogicEvent *) { LogicRestartEmcp(logic); }

// The four watch and visibility events keep handlers and rows, so they are reported as unsupported
// and not as unknown events.
void OnGuiStartWatch(AppLogic *, AppLogicEvent *) { ZET_LOG_ERROR(gApp.Get(), "Unsupported function"); }
void OnGuiStopWatch(AppLogic *, AppLogicEvent *) { ZET_LOG_ERROR(gApp.Get(), "Unsupported function"); }
void OnGuiSetDynamicWatch(AppLogic *, AppLogicEvent *) { ZET_LOG_ERROR(gApp.Get(), "Unsupported function"); }
void OnGuiSetVisible(AppLogic *, AppLogicEvent *) { ZET_LOG_ERROR(gApp.Get(), "Unsupported function"); }

// A portal job from the page with the current credentials; a guest link
// without a known portal takes the record's.
void OnWsoap(AppLogic *logic, AppLogicEvent *event) {
    // Portal jobs differ in length by type, so Record's exact comparison cannot be used. The least
    // a record needs is its leading type word.
    if (event->parameter == nullptr || event->size < sizeof(uint32_t)) {
        ZET_LOG_WARNING(gEvents.Get(), "In-event %u: record of %u bytes ignored", event->type, event->size);
        return;
    }
    char portal[385], user[128], password[257];
    AppLogicGetPortalAddress(logic, portal, sizeof portal);
    AppLogicGetUserName(logic, user, sizeof user);
    AppLogicGetPassword(logic, password, sizeof password);
    uint32_t type;
    memcpy(&type, event->parameter, sizeof type);
    constexpr size_t kPortalOffset = offsetof(NorvuClientPrivateInEventWsoap, portalUri);
    constexpr size_t kPortalWidth = sizeof(NorvuClientPrivateInEventWsoap::portalUri);
    // The record's address is used only for a guest link with no known portal, and only if the
    // record reaches past the whole portalUri field. A shorter record keeps the empty address.
    if (portal[0] == '\0' && type == kGuestLinkJob && event->size >= kPortalOffset + kPortalWidth) {
        const char *given = static_cast<const char *>(event->parameter) + kPortalOffset;
        // The field's last byte is left out of the search, so a field without a terminator is cut
        // one short of its width.
        const size_t length = strnlen(given, kPortalWidth - 1);
        memcpy(portal, given, length);
        portal[length] = '\0';
    }
    logic->operations->soapJob(logic, event->parameter, event->size, portal, user, password, nullptr);
    // The local copy is overwritten after the call, because soapJob is given a pointer to this
    // very buffer.
    memset(password, 0, sizeof password);
}

void OnPortalDataCache(AppLogic *logic, AppLogicEvent *event) {
    // The parameter goes on as it came, null or of any size; no Record check is made on this side.
    PortalDataCacheProcessEvent(logic, event->parameter, event->size);
}

void OnSetSendBandwidth(AppLogic *logic, AppLogicEvent *event) {
    NorvuClientInEventSetSendBandwidth request;
    if (!Record(event, &request))
        return;
    // A value outside 1 to 7, or layers outside 1 to 3, drops the whole event without a log line.
    // For example, bandwidth 3 with 4 layers changes nothing.
    if (request.sendBandwidth < 1 || request.sendBandwidth > 7 || request.layers < 1 || request.layers > 3)
        return;
    // The hook replaces ChangeBandwidths; the two are never both called.
    if (Hooks(logic) != nullptr && Hooks(logic)->changeBandwidths != nullptr)
        Hooks(logic)->changeBandwidths(logic, request.sendBandwidth);
    else
        ChangeBandwidths(logic, static_cast<uint32_t>(request.sendBandwidth));
}

void OnChangeBandwidths(AppLogic *logic, AppLogicEvent *event) {
    NorvuClientWord preset;
    if (!Record(event, &preset))
        return;
    // The preset is stored before it is applied and, unlike in OnSetSendBandwidth, without a range
    // check here.
    logic->statistics.bandwidthPreset = static_cast<uint32_t>(preset.value);
    if (Hooks(logic) != nullptr && Hooks(logic)->changeBandwidths != nullptr)
        Hooks(logic)->changeBandwidths(logic, static_cast<int32_t>(preset.value));
    else
        ChangeBandwidths(logic, static_cast<uint32_t>(preset.value));
}

void OnPlaySound(AppLogic *logic, AppLogicEvent *event) {
    // A hook gets the bare parameter and size, the sound module the whole event. The table lets
    // this handler run in state 5 only, whereas ringtones pass in every state.
    if (Hooks(logic) != nullptr && Hooks(logic)->playSound != nullptr)
        Hooks(logic)->playSound(logic, event->parameter, event->size);
    else
        AppLogicSoundOnGuiEvent(logic, event);
}
void OnPlayRingtone(AppLogic *logic, AppLogicEvent *event) {
    if (Hooks(logic) != nullptr && Hooks(logic)->playRingtone != nullptr)
        Hooks(logic)->playRingtone(logic, event->parameter, event->size);
    else
        AppLogicSoundOnGuiEvent(logic, event);
}
// The portal starts the user's own meeting; its answer reaches the page as
// the portal jobs' out-event.
void OnStartMyMeeting(AppLogic *logic, AppLogicEvent *) {
    char portal[385], user[128], password[257];
    AppLogicGetPortalAddress(logic, portal, sizeof portal);
    AppLogicGetUserName(logic, user, sizeof user);
    AppLogicGetPassword(logic, password, sizeof password);
    // The job has no body: the head alone, with its second word 0, is the complete record. Portal
    // and credentials travel as separate arguments, as in OnWsoap.
    const NorvuClientWsoapRequestHead job{kStartMyMeetingJob, 0};
    logic->operations->soapJob(logic, &job, sizeof job, portal, user, password, nullptr);
    memset(password, 0, sizeof password);
}
void OnShowLogSettings(AppLogic *logic, AppLogicEvent *) { AppLogicShowLogSettings(logic); }

void OnLowMemory(AppLogic *logic, AppLogicEvent *) { HandleLowMemory(logic); }

// ---- the modules' handlers ----

template <ZetBool (*handler)(AppLogic *, const AppLogicEvent *)>
void AppInEventsModule(AppLogic *logic, AppLogicEvent *event) {
    // The template makes a plain handler from a module function that returns a ZetBool, so the
    // table can hold simple function pointers. The result is dropped, so a module's refusal is not
    // reported from here.
    handler(logic, event);
}

// Cancel and decline: the call flow acts, then the page hears the processing ended.
void OnCancelOrDecline(AppLogic *logic, AppLogicEvent *event) {
    // The call flow runs first, so its own out-events precede the end of processing. That one is
    // sent whatever the call flow returned, and its value is the in-event's number, by which the
    // page can tell cancel from decline.
    AppCallFlowOnGuiEvent(logic, event);
    AppInEventsSendWord(logic, NORVU_CLIENT_OUT_EVENT_END_PROCESSING, event->type);
}

// ---- the table ----

// How an in-event's receipt is logged.
enum class AppInEventsReceipt : uint8_t {
    Events,      // info in "AppEvents"
    EventsDebug, // debug in "AppEvents"
    App,         // info in "App"
    None,        // no receipt line (the handler may log its own)
};

// Sets one bit per state: States({4, 5, 6}) is 16 + 32 + 64 = 112. State numbers must be below 16,
// because a higher bit is lost in the cast to 16 bits.
constexpr uint16_t States(std::initializer_list<uint32_t> states) {
    uint16_t mask = 0;
    for (uint32_t s : states)
        mask = static_cast<uint16_t>(mask | (1u << s));
    return mask;
}
// Zero doubles as "no restriction", so an empty mask cannot be used to block an event in all
// states.
constexpr uint16_t kAnyState = 0;

struct InEventRow {
    uint32_t number;
    AppInEventsReceipt receipt;
    uint16_t states;           // the states the handler acts in; 0 any
    AppLogicEventHandler handler; // null: receipt only
};

using R = AppInEventsReceipt;
// An event with this handler is known and may be logged, but nothing acts on it. Without its row
// it would be reported as unknown.
constexpr AppLogicEventHandler kReceiptOnly = nullptr;
constexpr AppLogicEventHandler kSignIn = AppInEventsModule<AppSignInOnGuiEvent>;
constexpr AppLogicEventHandler kCallFlow = AppInEventsModule<AppCallFlowOnGuiEvent>;
constexpr AppLogicEventHandler kAudio = AppInEventsModule<AppAudioControlOnGuiEvent>;
constexpr AppLogicEventHandler kShare = AppInEventsModule<AppShareOnGuiEvent>;
constexpr AppLogicEventHandler kFecc = AppInEventsModule<AppFeccOnGuiEvent>;
constexpr AppLogicEventHandler kConfiguration = AppInEventsModule<AppConfigurationRequestsOnGuiEvent>;

// The rows need no order, as the search compares each number in turn, but a number must appear
// once: a second row with it would not be reached. A new public event needs a row here and a
// number inside the public family's range.
constexpr InEventRow kPublicRows[] = {
    {NORVU_CLIENT_IN_EVENT_SIGN_IN, R::Events, kAnyState, kSignIn},
    {NORVU_CLIENT_IN_EVENT_CANCEL, R::Events, kAnyState, OnCancelOrDecline},
    {NORVU_CLIENT_IN_EVENT_LEAVE, R::Events, kAnyState, kCallFlow},
    {NORVU_CLIENT_IN_EVENT_ANSWER, R::Events, kAnyState, kCallFlow},
    {NORVU_CLIENT_IN_EVENT_DECLINE, R::Events, kAnyState, OnCancelOrDecline},
    {NORVU_CLIENT_IN_EVENT_PREVIEW, R::Events, kAnyState, kShare},
    {NORVU_CLIENT_IN_EVENT_MUTE_AUDIO_IN, R::Events, kAnyState, kAudio},
    {NORVU_CLIENT_IN_EVENT_MUTE_AUDIO_OUT, R::EventsDebug, kAnyState, kAudio},
    {NORVU_CLIENT_IN_EVENT_MUTE_VIDEO, R::Events, kAnyState, kShare},
    {NORVU_CLIENT_IN_EVENT_SHARE, R::Events, kAnyState, kShare},
    {NORVU_CLIENT_IN_EVENT_UNSHARE, R::Events, kAnyState, kShare},
    {NORVU_CLIENT_IN_EVENT_SEND_FRAME, R::Events, kAnyState, kShare},
    {NORVU_CLIENT_IN_EVENT_SETUP_CAMERA, R::Events, kAnyState, kReceiptOnly},
    {NORVU_CLIENT_IN_EVENT_RESIZE, R::Events, States({4, 5, 6}), OnResize},
    {NORVU_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT, R::Events, kAnyState, OnParticipantsLimit},
    {NORVU_CLIENT_IN_EVENT_LAYOUT, R::Events, kAnyState, kShare},
    {NORVU_CLIENT_IN_EVENT_PLAY_SOUND, R::Events, States({5}), OnPlaySound},
    {NORVU_CLIENT_IN_EVENT_PLAY_RINGTONE, R::Events, kAnyState, OnPlayRingtone},
    {NORVU_CLIENT_IN_EVENT_SET_ECHO_DETECT, R::Events, kAnyState, kReceiptOnly},
    {NORVU_CLIENT_IN_EVENT_SET_ECHO_CANCEL, R::Events, kAnyState, kAudio},
    {NORVU_CLIENT_IN_EVENT_SET_AUDIO_AGC, R::Events, kAnyState, kAudio},
    {NORVU_CLIENT_IN_EVENT_PLAY_DIAL_TONE, R::App, kAnyState, OnPlayDialTone},
    {NORVU_CLIENT_IN_EVENT_START_PLAYING_CONTINUOUS_DIAL_TONE, R::App, kAnyState, OnStartContinuousDialTone},
    {NORVU_CLIENT_IN_EVENT_STOP_PLAYING_CONTINUOUS_DIAL_TONE, R::App, kAnyState, kReceiptOnly},
    {NORVU_CLIENT_IN_EVENT_CONTROL_CAMERA, R::App, kAnyState, kFecc},
    {NORVU_CLIENT_IN_EVENT_SET_PARTICIPANT_VIDEO_MODE, R::App, kAnyState, kFecc},
    {NORVU_CLIENT_IN_EVENT_START_FRAMEWORK, R::App, kAnyState, kCallFlow},
    {NORVU_CLIENT_IN_EVENT_SET_MONITORS, R::App, kAnyState, OnSetMonitors},
    {NORVU_CLIENT_IN_EVENT_SET_SEND_BANDWIDTH, R::App, kAnyState, OnSetSendBandwidth},
    {NORVU_CLIENT_IN_EVENT_RAW_FRAME, R::App, kAnyState, kShare},
    {NORVU_CLIENT_IN_EVENT_LOGIN, R::Events, kAnyState, kSignIn},
    {NORVU_CLIENT_IN_EVENT_LOGIN_CANCEL, R::Events, kAnyState, OnLoginCancel},
    {NORVU_CLIENT_IN_EVENT_SIGNOFF, R::Events, kAnyState, kSignIn},
    {NORVU_CLIENT_IN_EVENT_ROOM_LINK, R::Events, kAnyState, kSignIn},
    {NORVU_CLIENT_IN_EVENT_CLIENT_VERSION_ON_SERVER, R::Events, kAnyState, OnClientVersionOnServer},
    {NORVU_CLIENT_IN_EVENT_SET_OFFLINE, R::Events, kAnyState, OnSetOffline},
    {NORVU_CLIENT_IN_EVENT_SET_FREEZE_IMAGE, R::Events, States({5}), OnSetFreezeImage},
    {NORVU_CLIENT_IN_EVENT_SET_ORIENTATION, R::Events, kAnyState, kReceiptOnly},
    {1704, R::None, kAnyState, kReceiptOnly},
    {1705, R::None, kAnyState, OnGuiSetFontFile},
    {NORVU_CLIENT_IN_EVENT_ENABLE_STATUS_BAR, R::Events, kAnyState, kReceiptOnly},
    {NORVU_CLIENT_IN_EVENT_ENABLE_BUTTON_BAR, R::Events, kAnyState, kReceiptOnly},
    {NORVU_CLIENT_IN_EVENT_TOGGLE_VIDEO_DOCK, R::Events, kAnyState, kReceiptOnly},
    {NORVU_CLIENT_IN_EVENT_TOGGLE_APPLICATION_DOCK, R::Events, kAnyState, kReceiptOnly},
    {1804, R::None, kAnyState, kReceiptOnly},
    {1805, R::None, kAnyState, kReceiptOnly},
    {NORVU_CLIENT_IN_EVENT_RENDERER_SHOW_ICON, R::Events, kAnyState, kReceiptOnly},
    {NORVU_CLIENT_IN_EVENT_GROUP_CHAT, R::Events, kAnyState, kFecc},
    {NORVU_CLIENT_IN_EVENT_PRIVATE_CHAT, R::Events, kAnyState, kFecc},
    {NORVU_CLIENT_IN_EVENT_SET_DISPLAY_NAME, R::Events, States({5}), OnSetDisplayName},
    {NORVU_CLIENT_IN_EVENT_RESET_DISPLAY_NAME, R::Events, States({5}), OnResetDisplayName},
};

// Kept apart from the public rows because OnGuiEvent picks the table by number range. A private
// number placed in the public table would not be found.
constexpr InEventRow kPrivateRows[] = {
    {NORVU_CLIENT_PRIVATE_IN_EVENT_LAYOUT, R::Events, kAnyState, kShare},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_START_MY_MEETING, R::Events, kAnyState, OnStartMyMeeting},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_SHOW_LOG_SETTINGS, R::Events, kAnyState, OnShowLogSettings},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_CHANGE_BANDWIDTHS, R::Events, kAnyState, OnChangeBandwidths},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_SET_MONITORS, R::Events, kAnyState, OnPrivateSetMonitors},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_SET_BACKGROUND, R::Events, kAnyState, OnSetBackground},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_GET_CONFIGURATION, R::Events, kAnyState, kConfiguration},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_SET_CONFIGURATION, R::Events, kAnyState, kConfiguration},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_JOIN_SVCS, R::Events, kAnyState, kCallFlow},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_WSOAP, R::Events, kAnyState, OnWsoap},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_PORTAL_DATA_CACHE, R::Events, kAnyState, OnPortalDataCache},
    {201110, R::None, kAnyState, OnGuiUndoGuestLogin},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_STOP_EMCP, R::Events, kAnyState, OnStopEmcp},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_RESTART_EMCP_USER, R::Events, kAnyState, OnRestartEmcpUser},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_RESTART_EMCP, R::Events, kAnyState, OnRestartEmcp},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_SET_PARTICIPANT_LIMIT, R::Events, kAnyState, OnSetParticipantLimit},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_LOW_MEMORY, R::Events, kAnyState, OnLowMemory},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_START_WATCH, R::Events, kAnyState, OnGuiStartWatch},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_STOP_WATCH, R::Events, kAnyState, OnGuiStopWatch},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_SET_DYNAMIC_WATCH, R::Events, kAnyState, OnGuiSetDynamicWatch},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_SET_VISIBLE, R::Events, kAnyState, OnGuiSetVisible},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_GET_WINDOWS_EXT, R::Events, kAnyState, kShare},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_PREVIEW, R::Events, kAnyState, kReceiptOnly},
    {NORVU_CLIENT_PRIVATE_IN_EVENT_VGA2USB, R::Events, kAnyState, kReceiptOnly},
};

// Returns a pointer into the constant table, which stays valid for the whole run, or null for an
// unknown number.
template <size_t n> const InEventRow *AppInEventsFind(const InEventRow (&rows)[n], uint32_t number) {
    for (const InEventRow &row : rows)
        if (row.number == number)
            return &row;
    return nullptr;
}

// "Received " and the in-event's constant name, as the vocabulary names it.
void AppInEventsLogReceipt(const InEventRow &row) {
    if (row.receipt == AppInEventsReceipt::None)
        return;
    const NorvuVocabularyRow *word = NorvuVocabularyFindNumber(NorvuClientInEventVocabulary, row.number);
    // A number that the vocabulary does not name gets no receipt line, but its handler still runs.
    if (word == nullptr || word->constantSuffix == nullptr)
        return;
    const char *prefix = NorvuVocabularyFamilyGetInfo(word->family).prefix;
    const ZetLogLevel level = row.receipt == AppInEventsReceipt::EventsDebug ? ZET_LOG_LEVEL_DEBUG : ZET_LOG_LEVEL_INFO;
    const ZetLogCategory category = row.receipt == AppInEventsReceipt::App ? gApp.Get() : gEvents.Get();
    ZET_LOG(level, category, "Received %s%s", prefix, word->constantSuffix);
}

void Dispatch(AppLogic *logic, AppLogicEvent *event, const InEventRow &row) {
    // The receipt is logged before the state check, so an event that its states rule out still
    // shows in the log, with nothing after it to say it was dropped.
    AppInEventsLogReceipt(row);
    if (row.states != kAnyState) {
        const uint32_t state = logic->state.load();
        // The first test keeps the shift inside the 16-bit mask. For a row with States({5}) the
        // mask is 32; in state 4 the tested bit is 16, the result is 0 and the event is dropped.
        if (state >= 16 || (row.states & (1u << state)) == 0)
            return;
    }
    if (row.handler != nullptr)
        row.handler(logic, event);
}

// The real framework operations.
constexpr AppInEventsFramework kFramework = {
    ZetAppRendererSetVideoWindowPosition,
    ZetAppRendererSetMaxParticipants,
    ZetAppRendererCreateWindowGroup,
    ZetAppCapturerGetMicrophone,
    ZetAppRendererGetSpeaker,
    ZetAudioPlaybackDeviceAddTone,
    ZetAppCapturerQueueDtmfTone,
    ZetAppRendererSetBackground,
    ZetAppRendererSuspendRendering,
    ZetAppCapturerSetFreezeImage,
    ZetAppRendererSetParticipantLabel,
    ZetAppRendererResetParticipantLabel,
};

} // namespace

// The table behind this is filled by position, so its entries must follow the order of the members
// of AppInEventsFramework.
const AppInEventsFramework *AppInEventsGetDefaultFramework(void) { return &kFramework; }

// Has to run before the first in-event and before AppInEventsRelease. The background image itself
// is not touched; backgroundBuilt = 0 marks it as not constructed, which keeps ReleaseBackground
// from destroying raw storage.
void AppInEventsInitialize(AppLogic *logic) {
    AppInEventsState &s = logic->inEvents;
    s.framework = nullptr;
    s.hooks = nullptr;
    s.requestedParticipantLimit = 0;
    s.monitorMode = 0;
    s.monitorFlags[0] = s.monitorFlags[1] = 0;
    s.offline = 0;
    s.backgroundBuilt = 0;
}

// May be repeated, since ReleaseBackground clears its flag. The renderer is not told, so it must
// no longer use the image by then.
void AppInEventsRelease(AppLogic *logic) { ReleaseBackground(logic->inEvents); }

void OnGuiEvent(AppLogic *logic, AppLogicEvent *event) {
    const NorvuVocabularyFamilyInfo &pub = NorvuVocabularyFamilyGetInfo(NorvuVocabularyFamily::InEvent);
    const NorvuVocabularyFamilyInfo &priv = NorvuVocabularyFamilyGetInfo(NorvuVocabularyFamily::PrivateInEvent);
    // Both ends of each range belong to it. A number inside a range but without a row passes this
    // test and gets the warning of OnInEvent or OnPrivateInEvent instead.
    if (event->type >= pub.first && event->type <= pub.last)
        OnInEvent(logic, event);
    else if (event->type >= priv.first && event->type <= priv.last)
        OnPrivateInEvent(logic, event);
    else
        ZET_LOG_WARNING(gEvents.Get(), "Received unknown event from GUI!");
}

void OnInEvent(AppLogic *logic, AppLogicEvent *event) {
    if (const InEventRow *row = AppInEventsFind(kPublicRows, event->type))
        Dispatch(logic, event, *row);
    else
        ZET_LOG_WARNING(gEvents.Get(), "Received unknown public in event!");
}

void OnPrivateInEvent(AppLogic *logic, AppLogicEvent *event) {
    if (const InEventRow *row = AppInEventsFind(kPrivateRows, event->type))
        Dispatch(logic, event, *row);
    else
        ZET_LOG_WARNING(gEvents.Get(), "Received unknown private in event!");
}

void HandleLowMemory(AppLogic *logic) {
    ZET_LOG_ERROR(gApp.Get(), "HandleLowMemory() called!");
    // The cancel comes before the message to the user, and the message is sent regardless of what
    // was cancelled.
    Cancel(0, logic);
    AppLogicSendUserMessage(logic, kLowMemoryMessage, 0);
}
