#include "appframework/ZetStatisticsWindow.h"

ZetStatisticsWindow *ZetStatisticsWindowConstruct(ZetStatisticsWindow *window, struct ZetLocalParticipant *participant,
                                                  ZetAllocator *allocator) {
    window->participant = participant;
    window->allocator = allocator;
    return window;
}

void ZetStatisticsWindowDestruct(ZetStatisticsWindow *window) { window->participant = nullptr; }
