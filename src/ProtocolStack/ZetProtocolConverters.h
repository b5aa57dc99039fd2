// Converters between the engine's show parameters and identity lists and the
// common protocol records. The engine's presence bits are its own: they differ
// from the protocol record's.
#pragma once

#include "ProtocolStack/ZetProtocolMessage.h"
#include "ZetProtocol.h"

enum ZetShowParamsBit : uint32_t {
    ZET_SHOW_PARAMS_PREFERENCE = 0x001,
    ZET_SHOW_PARAMS_WINDOW_SIZE = 0x002,
    ZET_SHOW_PARAMS_FRAMES_PER_SEC = 0x004,
    ZET_SHOW_PARAMS_PIXEL_RATE = 0x008,
    ZET_SHOW_PARAMS_BANDWIDTH = 0x010,
    ZET_SHOW_PARAMS_MIN_WINDOW_SIZE = 0x020,
    ZET_SHOW_PARAMS_MIN_FRAMES_PER_SEC = 0x040,
    ZET_SHOW_PARAMS_MIN_PIXEL_RATE = 0x080,
    ZET_SHOW_PARAMS_MIN_BANDWIDTH = 0x100,
    ZET_SHOW_PARAMS_TEMPORAL_SPATIAL_TRADEOFF = 0x200,
};

// A value counts only when its bit is set; copied by value.
typedef struct ZetShowParams {
    uint32_t presence;
    uint32_t preference;
    int32_t windowWidth;
    int32_t windowHeight;
    uint32_t framesPerSec;
    uint32_t pixelRate;
    uint32_t bandwidth;
    int32_t minWindowWidth;
    int32_t minWindowHeight;
    uint32_t minFramesPerSec;
    uint32_t minPixelRate;
    uint32_t minBandwidth;
    uint32_t temporalSpatialTradeoff;
} ZetShowParams;

// The protocol record with one element per set bit; null when it cannot be constructed.
ZetProtocolShowParameters *ZetProtocolShowParametersConstructFromShowParams(ZetProtocolShowParameters *r,
                                                                            const ZetShowParams *params,
                                                                            ZetAllocator *allocator);
// Sets the bits of the elements present; fields of absent elements are left as they were.
ZetShowParams *ZetShowParamsFromProtocolShowParameters(ZetShowParams *params, const ZetProtocolShowParameters *r);

// Both append (an entry that cannot be stored is left out); null for a null source.
ZetVector_ZetIdentity *ZetVector_ZetIdentityFromProtocolIdentities(ZetVector_ZetIdentity *to,
                                                                   const ZetVector_ZetProtocolIdentity *from);
ZetVector_ZetProtocolIdentity *ZetVector_ZetProtocolIdentityFromIdentities(ZetVector_ZetProtocolIdentity *to,
                                                                           const ZetVector_ZetIdentity *from);
