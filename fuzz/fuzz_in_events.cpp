// The in-event records the routing reads itself, as the engine takes them: a
// number among those in-events, the posting's size check, then the routing on
// a joined room-system logic whose application objects are only an address
// (the framework calls do nothing). Each record is a copy of exactly its size,
// so a read past it is caught. 200600 carries a pointer and is left out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Os/ZetOs.h"
#include "app/AppCallObjects.h"
#include "app/AppInEvents.h"
#include "app/NorvuClientEngine.h"
#include "support/AppLogicNoClients.h"

namespace {

constexpr uint32_t kNumbers[] = {
    NORVU_CLIENT_IN_EVENT_RESIZE,
    NORVU_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT,
    NORVU_CLIENT_IN_EVENT_PLAY_DIAL_TONE,
    NORVU_CLIENT_IN_EVENT_START_PLAYING_CONTINUOUS_DIAL_TONE,
    NORVU_CLIENT_IN_EVENT_SET_MONITORS,
    NORVU_CLIENT_IN_EVENT_SET_SEND_BANDWIDTH,
    NORVU_CLIENT_IN_EVENT_CLIENT_VERSION_ON_SERVER,
    NORVU_CLIENT_IN_EVENT_SET_FREEZE_IMAGE,
    NORVU_CLIENT_IN_EVENT_SET_DISPLAY_NAME,
    NORVU_CLIENT_IN_EVENT_RESET_DISPLAY_NAME,
    NORVU_CLIENT_PRIVATE_IN_EVENT_CHANGE_BANDWIDTHS,
    NORVU_CLIENT_PRIVATE_IN_EVENT_SET_MONITORS,
    NORVU_CLIENT_PRIVATE_IN_EVENT_WSOAP,
    NORVU_CLIENT_PRIVATE_IN_EVENT_SET_PARTICIPANT_LIMIT,
};
constexpr size_t kNumberCount = sizeof kNumbers / sizeof kNumbers[0];

alignas(8) char gDevice[8];

const AppInEventsFramework kQuiet = {
    [](ZetAppRenderer *, const ZetRect *) {},
    [](ZetAppRenderer *, uint32_t) {},
    [](ZetAppRenderer *, uint32_t, const uint32_t *) -> ZetAppRendererWindowGroup * { return nullptr; },
    [](ZetAppCapturer *) { return reinterpret_cast<ZetAudioCapturer *>(gDevice); },
    [](ZetAppRenderer *) { return reinterpret_cast<ZetAudioPlaybackDevice *>(gDevice); },
    [](ZetAudioPlaybackDevice *, char, uint32_t) -> ZetBool { return ZET_TRUE; },
    [](ZetAppCapturer *, char, uint32_t) -> ZetBool { return ZET_TRUE; },
    [](ZetAppRenderer *, const ZetYuv420Image *, uint32_t) {},
    [](ZetAppRenderer *) {},
    [](ZetAppCapturer *, ZetBool) {},
    [](ZetAppRenderer *, const ZetUri *, const char *) -> ZetBool { return ZET_TRUE; },
    [](ZetAppRenderer *, const ZetUri *) -> ZetBool { return ZET_TRUE; },
};

struct World {
    AppLogic logic{};
    std::unique_ptr<ZetAppObj> objects = std::make_unique<ZetAppObj>();
    World() {
        ZetOsInitialize();
        logic.operations = AppLogicNoClientOperations();
        logic.roomSystem = 1;
        AppLogicConstruct(&logic, nullptr, nullptr, 0, nullptr, ZetAllocatorGetDefault());
        logic.inEvents.framework = &kQuiet;
        logic.appObj = objects.get();
        logic.state = APP_STATE_JOINED;
    }
    ~World() {
        logic.appObj = nullptr;
        logic.state = APP_STATE_IDLE;
        AppLogicDestruct(&logic);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static World world;
    if (size < 1)
        return 0;
    const uint32_t event = kNumbers[data[0] % kNumberCount];
    ++data;
    --size;
    void *copy = malloc(size == 0 ? 1 : size);
    if (copy == nullptr)
        return 0;
    memcpy(copy, data, size);
    if (NorvuClientCheckInEventSize(event, copy, (uint32_t)size)) {
        AppLogicEvent posted{APP_EVENT_SOURCE_GUI, event, size == 0 ? nullptr : copy, (uint32_t)size};
        OnGuiEvent(&world.logic, &posted);
    }
    free(copy);
    return 0;
}
