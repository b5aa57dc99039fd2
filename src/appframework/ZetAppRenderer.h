// The renderer's call-event entry points that the application participant
// uses. They do nothing until the renderer itself lands.
#pragma once

#include "Os/ZetTypes.h"

struct ZetAppRenderer;

void ZetAppRendererSetRouterSelection(struct ZetAppRenderer *renderer, ZetBool routerSelection);
void ZetAppRendererOnJoined_(struct ZetAppRenderer *renderer);
void ZetAppRendererOnReceiveBandwidthChange(struct ZetAppRenderer *renderer);
