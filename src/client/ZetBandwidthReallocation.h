// Divides the bandwidth the client may send among the media types of the call
// and sets each type's shaper target, encoder target and RTCP bandwidth. Runs
// on the media session's timer and on the events that change the inputs.
#pragma once

struct ZetClientMediaSession;

void ZetBandwidthReallocationCalculate(ZetClientMediaSession *session);
