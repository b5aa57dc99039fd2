#include "appframework/ZetAppRenderer.h"

void ZetAppRendererSetRouterSelection(struct ZetAppRenderer *, ZetBool) {}

void ZetAppRendererOnJoined_(struct ZetAppRenderer *) {}

void ZetAppRendererOnReceiveBandwidthChange(struct ZetAppRenderer *) {}
