// A call's statistics window record. It holds nothing until the window lands.
#pragma once

#include "Os/ZetMemory.h"
#include "Os/ZetTypes.h"

struct ZetLocalParticipant;

typedef struct ZetStatisticsWindow {
    struct ZetLocalParticipant *participant;
    ZetAllocator *allocator;
} ZetStatisticsWindow;

ZetStatisticsWindow *ZetStatisticsWindowConstruct(ZetStatisticsWindow *window, struct ZetLocalParticipant *participant,
                                                  ZetAllocator *allocator);
void ZetStatisticsWindowDestruct(ZetStatisticsWindow *window);
