// One-shot timers of the conference-server library, allocated per use.
#include "conference-server/ZetCsTimer.h"

// Keeps a timer and its allocator in one heap record, so that destroying needs only the pointer; a
// record whose timer cannot be constructed goes back to the allocator at once.
ZetCsTimer *ZetCsTimerCreate(ZetTimerCallback callback, void *data, ZetTimerManager *manager,
                             ZetAllocator *allocator) {
    if (callback == nullptr || manager == nullptr || allocator == nullptr)
        return nullptr;
    ZetCsTimer *timer = static_cast<ZetCsTimer *>(ZetAllocatorAllocate(allocator, sizeof(ZetCsTimer)));
    if (timer == nullptr)
        return nullptr;
    timer->allocator = allocator;
    if (ZetTimerConstruct(&timer->timer, callback, data, manager) == nullptr) {
        ZetAllocatorDeallocate(allocator, timer, sizeof(ZetCsTimer));
        return nullptr;
    }
    return timer;
}

void ZetCsTimerDestroy(ZetCsTimer *timer) {
    if (timer == nullptr)
        return;
    // The timer lives inside the record, so it is destructed while that memory is still held.
    ZetTimerDestruct(&timer->timer);
    ZetAllocatorDeallocate(timer->allocator, timer, sizeof(ZetCsTimer));
}
