// Conference data and messages as the conference delivers them to the far-end
// camera module: the first byte picks the protocol name and the sender (the
// router, a participant or a stranger), the rest is the text handed to the
// module's generic-data callback. The module has published its camera, so
// camera control and VISCA data reach its decoding; the camera and recorder
// lists rebuild its list and state, and text messages become chat out-events.
#include <cstring>
#include <string>

#include "ZetFuzzConfParticipant.h"
#include "Os/ZetMemory.h"
#include "Os/ZetMutex.h"
#include "Os/ZetTimer.h"
#include "app/AppFecc.h"
#include "app/AppLogCategory.h"
#include "app/AppLogic.h"
#include "conference-server/ZetCsConfClient.h"

namespace {

volatile size_t gSink;

const AppFeccOperations kModuleOps = {
    [](ZetAppRenderer *, ZetVector_ZetRemoteParticipant *) {},
    [](ZetAppRenderer *, const ZetRemoteSource *, uint32_t) -> ZetBool { return ZET_TRUE; },
    [](ZetAppRenderer *, const ZetRemoteSource *, uint32_t) -> ZetBool { return ZET_TRUE; },
    [](ZetLocalParticipant *, const char *, ZetGenericDataCallback, void *) -> ZetBool { return ZET_TRUE; },
    [](ZetLocalParticipant *, AppFeccConferenceDataCallback) {},
    [](ZetLocalParticipant *, const char *, const char *, ZetSizeT length) -> uint32_t { return length ? 0 : 3; },
    [](ZetLocalParticipant *, const char *, const char *text) -> uint32_t { return text[0] ? 0 : 3; },
};

bool Ready() {
    static bool ready = [] {
        static AppLogic logic;
        static ZetTimerManager timers;
        if (!AppLogRegisterCategory() || !ZetCsConfClientInitialize() || !AppGlixClientInitialize() ||
            ZetUriConstructCStr(&gZetFuzzConfParticipant.uri, "sip:alice@example.org", ZetAllocatorGetDefault()) == nullptr ||
            ZetTimerManagerConstruct(&timers, 16, 1, ZetAllocatorGetDefault()) == nullptr)
            return false;
        ZetCsConfClientSetParticipantOps(&kZetFuzzConfParticipantOps);
        AppFeccSetOperations(&kModuleOps);
        ZetMutexConstruct(&logic.lock);
        logic.allocator = ZetAllocatorGetDefault();
        logic.state = APP_STATE_JOINED;
        logic.outEventCallback = [](uint32_t event, const void *parameter, uint32_t size, void *) {
            const auto *bytes = static_cast<const uint8_t *>(parameter);
            size_t sum = event;
            for (uint32_t i = 0; i < size; ++i)
                sum += bytes[i];
            gSink = gSink + sum;
        };
        AppLogicSetPid(&logic, "alice@");
        AppFeccConfClientInit(&logic, ZetFuzzConfParticipantHandle(), nullptr, &timers);
        ZetCsConfClient *client = AppFeccGetConfClient();
        return client != nullptr &&
               ZetCsConfClientCameraPublish(client, ZET_TRUE, "camera", "Me", "unknown", 3, "", 1) != ZET_FALSE;
    }();
    return ready;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!Ready() || size == 0)
        return 0;
    static const char *const kProtocols[] = {"ConfMsg", "ConfData", "ConfMsg", "ConfData"};
    static const char *const kSenders[] = {nullptr, "sip:bob@example.org", "sip:eve@example.org",
                                           "sip:alice@example.org"};
    const char *protocol = kProtocols[data[0] & 3];
    const char *sender = kSenders[(data[0] >> 2) & 3];
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    GeneralConferenceDataCb(ZetFuzzConfParticipantHandle(), sender, protocol, text.c_str(), nullptr);
    return 0;
}
