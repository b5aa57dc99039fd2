// The page's share records as the engine takes them: in-events 602 and 1503
// through the posting's size check into the handler (with a page-fed source
// built), and the window-shares request record against a list of shares.
// Each record is a copy of exactly its size, so a read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Os/ZetOs.h"
#include "app/AppCallObjects.h"
#include "app/AppRawFrame.h"
#include "app/AppShare.h"
#include "app/NorvuClientEngine.h"
#include "client/ZetLocalParticipant.h"
#include "support/AppLogicNoClients.h"

namespace {

uint32_t Drop(ZetClientMediaSession *, uint32_t, ZetMediaFrame *) { return 0; }

struct World {
    AppLogic logic{};
    std::unique_ptr<ZetAppObj> objects = std::make_unique<ZetAppObj>();
    std::unique_ptr<ZetLocalParticipant> participant = std::make_unique<ZetLocalParticipant>();
    World() {
        ZetOsInitialize();
        logic.operations = AppLogicNoClientOperations();
        logic.roomSystem = 1;
        AppLogicConstruct(&logic, nullptr, nullptr, 0, nullptr, ZetAllocatorGetDefault());
        objects->localParticipant = participant.get();
        ZetLocalSourceConstruct(&objects->appShareSource, ZET_MEDIA_TYPE_APPLICATION, "Application", nullptr,
                                nullptr, ZetAllocatorGetDefault());
        objects->appShareSourceBuilt = 1;
        logic.appObj = objects.get();
        AppRawFrameSetSender(Drop);
    }
    ~World() {
        logic.appObj = nullptr;
        ZetLocalSourceImplRemoveReference(objects->appShareSource.impl);
        AppLogicDestruct(&logic);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static World world;
    if (size < 1)
        return 0;
    const uint8_t kind = data[0] % 3;
    ++data;
    --size;
    if (kind == 2) {
        auto record = std::make_unique<NorvuClientRequestWindowShares>();
        memset(record.get(), 0, sizeof *record);
        memcpy(record.get(), data, size < sizeof *record ? size : sizeof *record);
        static const AppWindowShare shares[] = {{"scip:a@x", "A"}, {"scip:b@x", "B"}, {"scip:c@x", "C"}};
        const AppWindowSharesPlan plan = AppWindowSharesSelect(record.get(), shares, size % 4);
        if (plan.show >= (int32_t)(size % 4))
            __builtin_trap();
        return 0;
    }
    const uint32_t event = kind == 0 ? NORVU_CLIENT_IN_EVENT_RAW_FRAME : NORVU_CLIENT_IN_EVENT_SEND_FRAME;
    void *copy = malloc(size == 0 ? 1 : size);
    if (copy == nullptr)
        return 0;
    memcpy(copy, data, size);
    if (NorvuClientCheckInEventSize(event, copy, (uint32_t)size)) {
        AppLogicEvent posted{APP_EVENT_SOURCE_GUI, event, copy, (uint32_t)size};
        AppShareOnGuiEvent(&world.logic, &posted);
    }
    free(copy);
    return 0;
}
