// The send and receive limits of a call: the initial limits from the user
// binding and "Video Preferences", the receive limit the page sets, the
// room-system send presets and the encoder threads of a room system. Each rule
// is a plain function of its inputs (bits per second; 100000000 means
// unlimited, -1 no limit set) so that it is decided in one place; the
// callers apply the results to the renderer, the session and the capturer.
#pragma once

#include <stdint.h>

#include "Os/ZetTypes.h"

#define APP_BANDWIDTH_UNLIMITED 100000000
#define APP_BANDWIDTH_LIMITED_MODE 3u // "Video Preferences": limited bandwidth
#define APP_BANDWIDTH_LIMITED_SEND 208000
#define APP_BANDWIDTH_LIMITED_RECEIVE 280000
#define APP_BANDWIDTH_ROOM_MAX_SEND 10485760u

// What the initial limits ask for.
typedef struct AppBandwidthPlan {
    int64_t receiveLimit;         // kept by the application objects, -1 for none
    int64_t sendLimit;
    uint32_t rendererReceive;     // the renderer's receive bandwidth
    uint32_t sessionSendIfUnset;  // the media session's send bandwidth unless set; 0 leaves it
    uint32_t participantMaxSend;  // the local participant's maximums; 0 leaves them
    uint32_t participantMaxReceive;
} AppBandwidthPlan;

// From "Video Preferences" and the user binding's maximums (-1 when not given); logs the choice.
AppBandwidthPlan AppBandwidthPlanInitial(uint32_t videoPreferences, int64_t maxSend, int64_t maxReceive);
// Whether no user receive limit applies: unless the portal's version is known and not a 2.1 one.
ZetBool AppBandwidthReceiveUnlimited(const char *portalVersion);

// The receive limit for a page's value in kbps (-1 automatic) with the user
// binding's receive maximum: what the renderer gets.
uint32_t AppBandwidthReceiveLimit(int32_t kbps, int64_t maxReceive, uint32_t videoPreferences);
// How the application objects keep a receive limit: -1 for unlimited.
int64_t AppBandwidthKeptLimit(uint32_t limit);
// The kept limit in kbps, -1 for none.
int32_t AppBandwidthLimitKbps(int64_t kept);

// A room system's send preset (1 to 7, 384) in bps; 0 for any other value.
uint32_t AppBandwidthRoomPreset(uint32_t value);
// The capturer's video share of a room-system send limit: the audio and
// overhead part taken off.
uint32_t AppBandwidthRoomVideoBitRate(uint32_t bitRate);
// The receive maximum a room system gives its local participant.
uint32_t AppBandwidthRoomReceive(int64_t maxReceive);
// Encoding threads of a room system's camera encoder.
uint32_t AppEncoderThreadCount(uint32_t processors, ZetBool highEnd);
