// Lazily registered categories: registration is retried until the log is up,
// and again after a restart of the log.
#include "ProtocolStack/ZetProtocolStackLog.h"

#include <atomic>
#include <cstring>

namespace {
ZetLogCategory Registered(std::atomic<ZetLogCategory> *slot, const char *name, const char *description) {
    ZetLogCategory c = slot->load(std::memory_order_acquire);
    // The log may have been restarted since (ids are handed out afresh): check the name.
    const char *registered = c != ZET_LOG_CATEGORY_INVALID ? ZetLogGetCategoryName(c) : nullptr;
    if (registered == nullptr || strcmp(registered, name) != 0) {
        c = ZetLogRegisterCategory(name, description);
        slot->store(c, std::memory_order_release);
    }
    return c;
}
std::atomic<ZetLogCategory> gStack{ZET_LOG_CATEGORY_INVALID};
std::atomic<ZetLogCategory> gStats{ZET_LOG_CATEGORY_INVALID};
std::atomic<ZetLogCategory> gRtt{ZET_LOG_CATEGORY_INVALID};
} // namespace

ZetLogCategory ZetProtocolStackLogCategory(void) {
    return Registered(&gStack, "ZetProtocolStack", "Protocol stack");
}
ZetLogCategory ZetProtocolStackStatsLogCategory(void) {
    return Registered(&gStats, "ZetProtocolStackStats", "Protocol stack statistics");
}
ZetLogCategory ZetProtocolStackRttLogCategory(void) {
    return Registered(&gRtt, "ZetProtocolStackRtt", "Protocol stack round-trip estimate");
}
