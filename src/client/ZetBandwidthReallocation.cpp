#include "client/ZetBandwidthReallocation.h"

// The allocation rounds come with the encode bit rates; until then a run changes nothing.
void ZetBandwidthReallocationCalculate(ZetClientMediaSession *) {}
