// The apartment emulation: nothing in this system needs a real apartment, so
// each thread only remembers its mode and how often it entered.
#include "Os/ZetComApartment.h"

#include <atomic>

namespace {

struct Apartment {
    int32_t mode = -1; // -1: not in an apartment
    uint32_t entries = 0;
};

thread_local Apartment gApartment;
std::atomic<int32_t> gFailNext{ZET_COM_S_OK};

} // namespace

int32_t ZetComApartmentEnter(uint32_t mode) {
    if (gFailNext.load(std::memory_order_relaxed) != ZET_COM_S_OK) {
        const int32_t result = gFailNext.exchange(ZET_COM_S_OK);
        if (result != ZET_COM_S_OK) {
            return result;
        }
    }
    if (gApartment.entries == 0) {
        gApartment.mode = (int32_t)mode;
        gApartment.entries = 1;
        return ZET_COM_S_OK;
    }
    if (gApartment.mode != (int32_t)mode) {
        return ZET_COM_RPC_E_CHANGED_MODE;
    }
    ++gApartment.entries;
    return ZET_COM_S_FALSE;
}

void ZetComApartmentLeave(void) {
    if (gApartment.entries > 0 && --gApartment.entries == 0) {
        gApartment.mode = -1;
    }
}

ZetBool ZetComApartmentIsEntered(void) { return gApartment.entries > 0 ? ZET_TRUE : ZET_FALSE; }

void ZetComApartmentFailNextEnter(int32_t result) { gFailNext.store(result); }
