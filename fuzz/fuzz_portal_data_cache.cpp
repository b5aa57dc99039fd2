// The portal data cache as the page and the portal reach it: the input is a run
// of records, each an in-event 201100 of any kind and length (its kind biased
// toward the real ones), a page answering the cache's latest search request
// with the input's total, start, count, result and entities (cut anywhere), or
// a synchronous read (302100, 302102). A retrieve answered in queue order
// tells that the thread handled everything before the caches are destroyed.
#include <cstring>
#include <mutex>
#include <vector>

#include "ZetFuzzHeap.h"
#include "Os/ZetOs.h"
#include "app/NorvuClientPortalDataCache.h"
#include "support/AppLogicNoClients.h"

namespace {

constexpr uint32_t kBarrier = 0xFFFFFFFFu;

std::mutex gLock;
std::vector<NorvuClientWsoapRequestHead> gRequests;
bool gBarrierAnswered = false;

void Sender(AppLogic *, const void *request, uint32_t, const char *, const char *, const char *,
            NorvuClientWsoapCompletion) {
    std::lock_guard<std::mutex> lock(gLock);
    gRequests.push_back(*static_cast<const NorvuClientWsoapRequestHead *>(request));
}

void OutEvent(uint32_t, const void *parameter, uint32_t size, void *) {
    uint32_t head[2] = {};
    if (size >= sizeof head)
        memcpy(head, parameter, sizeof head);
    std::lock_guard<std::mutex> lock(gLock);
    if (head[0] == PORTAL_DATA_CACHE_RETRIEVE && head[1] == kBarrier)
        gBarrierAnswered = true;
}

struct Input {
    const uint8_t *data;
    size_t size, at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t word() { return byte() | uint32_t(byte()) << 8; }
};

void Page(AppLogic *logic, Input &in) {
    NorvuClientWsoapRequestHead head{};
    {
        std::lock_guard<std::mutex> lock(gLock);
        if (gRequests.empty())
            return;
        head = gRequests.back();
    }
    NorvuClientWsoapResponseList r{};
    r.head = {head.type == 13 ? 12u : head.type, 0, 200, head.requestId + (in.byte() & 1)};
    r.total = in.word();
    r.start = in.word();
    r.count = in.byte() % 13;
    r.result = in.byte() & 1 ? 1000 : 1001;
    for (uint32_t i = 0; i < 10 && i < r.count; ++i) {
        NorvuClientPortalEntity &e = r.entities[i];
        const uint8_t bits = in.byte();
        snprintf(e.entityID, sizeof e.entityID, "id%u", bits & 15);
        snprintf(e.ownerID, sizeof e.ownerID, "id%u", bits >> 4);
        e.entityType = bits % 4;
        e.canJoinMeeting = bits & 1;
        memset(e.displayName, 'n', sizeof e.displayName); // not terminated: the copy must not care
    }
    const uint32_t size = in.byte() & 1 ? sizeof r : in.word() % sizeof r;
    PortalDataCacheEventCallBack(logic, NORVU_CLIENT_WSOAP_OUT_EVENT, &r, size);
}

const AppLogicHandlers kNoHandlers = {};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = ZetOsInitialize();
    if (!up)
        return 0;
    AppLogic logic{};
    logic.operations = AppLogicNoClientOperations();
    if (AppLogicConstruct(&logic, OutEvent, nullptr, 0, nullptr, ZetFuzzHeap()) == nullptr)
        return 0;
    logic.handlers = &kNoHandlers;
    // Requests are answered only while the logic runs.
    if (!AppLogicStart(&logic, "fuzz")) {
        AppLogicDestruct(&logic);
        return 0;
    }
    strcpy(logic.selfEntityId, "id3");
    {
        std::lock_guard<std::mutex> lock(gLock);
        gRequests.clear();
        gBarrierAnswered = false;
    }
    PortalDataCacheSetRequestSender(Sender);
    Input in{data, size};
    while (in.more()) {
        switch (in.byte() % 4) {
        case 0: {
            uint8_t event[160];
            const uint32_t length = in.byte() % sizeof event;
            for (uint32_t i = 0; i < sizeof event; ++i)
                event[i] = in.byte();
            const uint32_t kind = event[0] % 13;
            memcpy(event, &kind, sizeof kind);
            event[4] %= 4; // small cache ids and request ids
            event[8] %= 4;
            PortalDataCacheProcessEvent(&logic, event, length);
            break;
        }
        case 1:
            Page(&logic, in);
            break;
        case 2: {
            PortalDataCacheRetrieveRequest read{};
            read.cacheId = in.byte() % 4;
            read.start = in.word();
            read.count = in.byte();
            read.skipDisabled = in.byte() & 1;
            read.skipInMyContacts = in.byte() & 1;
            read.skipMyRooms = in.byte() & 1;
            PortalDataCacheRetrieveUserData(&logic, &read);
            break;
        }
        default: {
            PortalDataCacheSummary summary{};
            summary.cacheId = in.byte() % 4;
            PortalDataCacheRetrieveCacheSummay(&logic, &summary);
            break;
        }
        }
    }
    const PortalDataCacheEventRetrieve barrier{PORTAL_DATA_CACHE_RETRIEVE, 0, kBarrier, 0, 0, 0, 0, 0, 0};
    PortalDataCacheProcessEvent(&logic, &barrier, sizeof barrier);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(gLock);
            if (gBarrierAnswered)
                break;
        }
        ZetThreadSleep(100000);
    }
    PortalDataCacheDestroyAll(&logic);
    PortalDataCacheSetRequestSender(nullptr);
    AppLogicStop(&logic);
    AppLogicDestruct(&logic);
    return 0;
}
