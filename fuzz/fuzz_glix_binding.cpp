// The manager's binding requests as the manager sends them: each input is a run
// of whole application messages (NUL-separated, at most 8) handed to a started
// logic through the EMCP client's application-message entry, so that they pass
// the Glix client's thread, the logic's event queue and the binding's handlers
// (BindUser, UnbindUser, MediaControl), whose answers go back out through the
// Glix client. The first byte picks the sign-in state the messages meet. After
// each message a marker sent through the Glix thread and a barrier event on the
// logic's thread show that both handled everything before; nothing the logic
// allocated may be left once it is stopped.
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "ZetFuzzHeap.h"
#include "Os/ZetOs.h"
#include "app/AppConfiguration.h"
#include "app/AppConfigurationRegistry.h"
#include "app/AppLogic.h"
#include "conference-server/AppGlixClient.h"
#include "conference-server/AppGlixTransaction.h"
#include "support/AppLogicNoClients.h"
#include "support/ZetTestClock.h"

namespace {

constexpr uint32_t kBarrierEvent = 0xFFFFFF01u;
constexpr size_t kMaxMessages = 8;
constexpr const char kMarker[] = "urn:fuzz-marker";

// What the two threads report, read under the lock.
struct Progress {
    std::mutex lock;
    std::condition_variable changed;
    unsigned markers = 0, barriers = 0;
} gProgress;

ZetTestTimerManager *gTimers = nullptr;
AppConfiguration gStore;
AppLogicOperations gOperations;
AppLogicHandlers gHandlers;
AppSignInHooks gHooks;

void Tick(unsigned Progress::*counter) {
    std::lock_guard<std::mutex> guard(gProgress.lock);
    ++(gProgress.*counter);
    gProgress.changed.notify_all();
}

void WaitFor(unsigned Progress::*counter, unsigned target) {
    std::unique_lock<std::mutex> guard(gProgress.lock);
    gProgress.changed.wait(guard, [&] { return gProgress.*counter >= target; });
}

// The manager's side of the link: answers are only looked at for the marker.
ZetBool SendToManager(AppEmcpClient *, const uint8_t *data, ZetSizeT length) {
    const std::string text(reinterpret_cast<const char *>(data), length);
    if (text.find(kMarker) != std::string::npos)
        Tick(&Progress::markers);
    return ZET_TRUE;
}

AppGlixClient *GlixCreate(const char *channel, AppGlixEventCallback events, AppGlixSendCallback send, void *userData,
                          ZetAllocator *allocator) {
    return AppGlixClientCreate(channel, events, send, userData, *gTimers, allocator);
}

void Barrier(AppLogic *, AppLogicEvent *event) {
    if (event->type == kBarrierEvent)
        Tick(&Progress::barriers);
}

bool SetUp() {
    if (!ZetOsInitialize() || !AppGlixClientInitialize())
        return false;
    char root[] = "/tmp/norvu_fuzz_glix_XXXXXX";
    if (mkdtemp(root) == nullptr)
        return false;
    AppConfigurationSetRootFolder(root);
    AppConfigurationSetKeyPath("Fuzz\\");
    if (AppConfigurationConstruct(&gStore, "/nonexistent-data", ZetFuzzHeap()) == nullptr)
        return false;
    AppConfigurationSetNorvuManagerId(&gStore, "nm-1");
    gTimers = new ZetTestTimerManager(ZetFuzzHeap());
    if (!gTimers->constructed())
        return false;
    gOperations = *AppLogicNoClientOperations();
    gOperations.emcpSendMessage = SendToManager;
    gOperations.glixCreate = GlixCreate;
    gOperations.glixStart = AppGlixClientStart;
    gOperations.glixStop = AppGlixClientStop;
    gOperations.glixDestroy = AppGlixClientDestroy;
    gOperations.glixReceive = AppGlixClientReceiveData;
    gOperations.glixCloseTransaction = [](AppGlixTransaction *t) { AppGlixClientTransactionClose(t); };
    gHandlers = *AppLogicGetDefaultHandlers();
    gHandlers.source[APP_EVENT_SOURCE_GUI] = Barrier;
    // The start-up report would sign in with the store: the state comes from the input instead.
    gHandlers.internal[APP_INTERNALEVENT_START_UP_REPORT] = [](AppLogic *, AppLogicEvent *) {};
    gHooks = AppSignInHooks{
        [](AppLogic *, uint32_t) {},        [](AppLogic *, ZetBool) {}, [](AppLogic *, ZetBool) {},
        [](AppLogic *, ZetBool) {},         [](AppLogic *, ZetBool) {},
    };
    return true;
}

// The state a bind meets, from the input's first byte.
void Prepare(AppLogic *logic, uint8_t flags) {
    logic->roomSystem = flags & 1;
    logic->signIn.current.guestLogin = (flags >> 1) & 1;
    strcpy(logic->signIn.current.serverAddress, "guest-nm.example");
    strcpy(logic->signIn.current.nmIdentity, "nm-guest");
    logic->signInState = flags & 4 ? APP_LOGIN_STATE_PORTAL_LOGIN : APP_LOGIN_STATE_IDLE;
    logic->state = flags & 8 ? APP_STATE_JOINED : APP_STATE_IDLE;
    strcpy(logic->password, flags & 16 ? "" : "pw-1");
    strcpy(logic->portalAddress, "https://portal.example/services/");
    // Each store write reaches the disk: only a change is written.
    static int signedOff = -1;
    if (signedOff != (flags & 32)) {
        signedOff = flags & 32;
        AppConfigurationSetServerAddress(&gStore, signedOff ? "" : "nm.example");
    }
}

// Both threads have handled everything handed to them before.
void Settle(AppLogic *logic, unsigned *markers, unsigned *barriers) {
    AppGlixTransaction *marker = AppGlixRemoteControlTransactionCreate(logic->glixClient, kMarker, kMarker, 0,
                                                                       nullptr, nullptr);
    if (marker != nullptr && AppGlixTransactionSendIndication(marker))
        WaitFor(&Progress::markers, ++*markers);
    if (AppLogicOnGuiEvent(kBarrierEvent, nullptr, 0, logic))
        WaitFor(&Progress::barriers, ++*barriers);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = SetUp();
    if (!up || size == 0)
        return 0;
    const int before = gZetFuzzLiveBlocks;
    unsigned markers, barriers;
    {
        std::lock_guard<std::mutex> guard(gProgress.lock);
        markers = gProgress.markers;
        barriers = gProgress.barriers;
    }
    {
        AppLogic logic{};
        logic.operations = &gOperations;
        if (AppLogicConstruct(&logic, nullptr, nullptr, 0, nullptr, ZetFuzzCountingHeap()) == nullptr)
            return 0;
        logic.handlers = &gHandlers;
        logic.signIn.configuration = &gStore;
        logic.signIn.hooks = &gHooks;
        Prepare(&logic, data[0]);
        if (!AppLogicStart(&logic, "ep-fuzz")) {
            AppLogicDestruct(&logic);
            return 0;
        }
        const char *at = reinterpret_cast<const char *>(data) + 1, *end = reinterpret_cast<const char *>(data) + size;
        for (size_t n = 0; n < kMaxMessages && at < end; ++n) {
            const char *stop = static_cast<const char *>(memchr(at, '\0', end - at));
            if (stop == nullptr)
                stop = end;
            AppLogicOnEmcpAppMessage(reinterpret_cast<const uint8_t *>(at), stop - at, &logic);
            Settle(&logic, &markers, &barriers);
            at = stop + 1;
        }
        // The answers of the last handlers go out before the client stops.
        Settle(&logic, &markers, &barriers);
        logic.state = APP_STATE_IDLE;
        AppLogicStop(&logic);
        AppLogicDestruct(&logic);
    }
    if (gZetFuzzLiveBlocks != before)
        abort();
    return 0;
}
