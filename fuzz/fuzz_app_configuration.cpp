// The page's configuration record as the page sends it: each input edits a
// record that a get returned (runs of {offset, length, bytes}) and hands it
// to a started logic as the set request, the extended set inside the private
// envelope or the set in-event, with the right size or one byte short. The
// first byte picks the road, the size and the call state. A barrier event on
// the logic's thread shows that the reset a set posted was handled; nothing
// the logic allocated may be left once it is stopped.
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>

#include "ZetFuzzHeap.h"
#include "Os/ZetOs.h"
#include "app/AppConfiguration.h"
#include "app/AppConfigurationRegistry.h"
#include "app/AppConfigurationRequests.h"
#include "app/AppLogic.h"
#include "app/AppSignIn.h"
#include "support/AppLogicNoClients.h"

namespace {

constexpr uint32_t kBarrierEvent = 0xFFFFFF02u;
constexpr size_t kMaxEdits = 16;

struct Progress {
    std::mutex lock;
    std::condition_variable changed;
    unsigned barriers = 0;
} gProgress;

AppConfiguration gStore;
AppLogicHandlers gHandlers;
AppSignInHooks gHooks;
// Large enough for either record; the in-event's leading word comes first.
alignas(8) uint8_t gRecord[sizeof(NorvuClientConfigurationEx) + 4];

void Barrier(AppLogic *logic, AppLogicEvent *event) {
    if (event->type != kBarrierEvent) {
        AppSignInOnGuiSource(logic, event);
        return;
    }
    std::lock_guard<std::mutex> guard(gProgress.lock);
    ++gProgress.barriers;
    gProgress.changed.notify_all();
}

void Settle(AppLogic *logic) {
    unsigned target;
    {
        std::lock_guard<std::mutex> guard(gProgress.lock);
        target = gProgress.barriers + 1;
    }
    if (!AppLogicOnGuiEvent(kBarrierEvent, nullptr, 0, logic))
        return;
    std::unique_lock<std::mutex> guard(gProgress.lock);
    gProgress.changed.wait(guard, [&] { return gProgress.barriers >= target; });
}

bool SetUp() {
    if (!ZetOsInitialize())
        return false;
    char root[] = "/tmp/norvu_fuzz_configuration_XXXXXX";
    if (mkdtemp(root) == nullptr)
        return false;
    AppConfigurationSetRootFolder(root);
    AppConfigurationSetKeyPath("Fuzz\\");
    if (AppConfigurationConstruct(&gStore, "/nonexistent-data", ZetFuzzHeap()) == nullptr)
        return false;
    gHandlers = *AppLogicGetDefaultHandlers();
    gHandlers.source[APP_EVENT_SOURCE_GUI] = Barrier;
    gHandlers.internal[APP_INTERNALEVENT_START_UP_REPORT] = [](AppLogic *, AppLogicEvent *) {};
    gHooks = AppSignInHooks{};
    return true;
}

// Applies the input's edits to the record of `size` bytes.
void Edit(uint8_t *record, size_t size, const uint8_t *at, const uint8_t *end) {
    for (size_t n = 0; n < kMaxEdits && end - at >= 3; ++n) {
        const size_t offset = ((size_t)at[0] | (size_t)at[1] << 8) % size;
        size_t length = at[2];
        at += 3;
        if (length > (size_t)(end - at))
            length = (size_t)(end - at);
        if (length > size - offset)
            length = size - offset;
        memcpy(record + offset, at, length);
        at += length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = SetUp();
    if (!up || size == 0)
        return 0;
    const int before = gZetFuzzLiveBlocks;
    {
        AppLogic logic{};
        logic.operations = AppLogicNoClientOperations();
        if (AppLogicConstruct(&logic, nullptr, nullptr, 0, nullptr, ZetFuzzCountingHeap()) == nullptr)
            return 0;
        logic.handlers = &gHandlers;
        logic.signIn.configuration = &gStore;
        logic.signIn.hooks = &gHooks;
        logic.state = data[0] & 4 ? APP_STATE_JOINED : APP_STATE_IDLE;
        if (!AppLogicStart(&logic, "ep-fuzz")) {
            AppLogicDestruct(&logic);
            return 0;
        }
        const uint32_t road = data[0] & 3;
        const uint32_t shortBy = (data[0] >> 3) & 1;
        const bool extended = road == 1;
        const size_t recordSize = extended ? sizeof(NorvuClientConfigurationEx) : sizeof(NorvuClientConfiguration);
        uint8_t *record = road == 2 ? gRecord + 4 : gRecord;
        memset(gRecord, 0, sizeof gRecord);
        if (extended)
            OnGuiGetConfigurationRequestEx(&logic, record);
        else
            OnGuiGetConfigurationRequest(&logic, record, (uint32_t)recordSize);
        Edit(record, recordSize, data + 1, data + size);
        if (road == 1) {
            NorvuClientPrivateRequest envelope{NORVU_CLIENT_PRIVATE_REQUEST_SET_CONFIGURATION_EX,
                                               (uint64_t)(uintptr_t)record, (uint32_t)(recordSize - shortBy), 0};
            AppLogicOnRequest(&logic, NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
        } else if (road == 2) {
            AppLogicOnGuiEvent(NORVU_CLIENT_PRIVATE_IN_EVENT_SET_CONFIGURATION, gRecord,
                               (uint32_t)(recordSize + 4 - shortBy), &logic);
        } else {
            AppLogicOnRequest(&logic, NORVU_CLIENT_REQUEST_SET_CONFIGURATION, record, (uint32_t)(recordSize - shortBy));
        }
        Settle(&logic);
        Settle(&logic);
        logic.state = APP_STATE_IDLE;
        AppLogicStop(&logic);
        AppLogicDestruct(&logic);
    }
    if (gZetFuzzLiveBlocks != before)
        abort();
    return 0;
}
