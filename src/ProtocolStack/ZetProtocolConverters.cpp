// Show parameters and identity lists between engine and protocol form.
#include "ProtocolStack/ZetProtocolConverters.h"

namespace {

// Translates show parameters and identity lists in both directions between engine records and
// protocol records. Show parameters go out by testing the engine's presence bits one at a time and
// calling the matching protocol setter. They come back through getters whose null result means
// absent, and the bits are rebuilt from that. The list converters walk the source, build a
// temporary element with the target's allocator, append it and destroy it.
void SetResolution(ZetProtocolShowParameters *r, int32_t width, int32_t height, ZetAllocator *allocator,
                   ZetProtocolResolution *(*set)(ZetProtocolShowParameters *, const ZetProtocolResolution *)) {
    ZetProtocolResolution size;
    ZetProtocolResolutionConstruct(&size, width, height, allocator);
    set(r, &size);
    // The temporary ends here, so the setter has to have taken its own copy of the size.
    ZetProtocolResolutionDestruct(&size);
}

} // namespace

ZetProtocolShowParameters *ZetProtocolShowParametersConstructFromShowParams(ZetProtocolShowParameters *r,
                                                                            const ZetShowParams *p,
                                                                            ZetAllocator *allocator) {
    // Starts from a record with no elements set; the setters below add one for each bit found.
    if (ZetProtocolShowParametersConstructDefault(r, allocator) == nullptr)
        return nullptr;
    // These bits are the engine's own numbering, so they are tested one by one and not handed to
    // the protocol record. With 0x022 only the two sizes are set, even if framesPerSec holds a
    // number. A zero value whose bit is set is still passed on, since the bit and not the value
    // decides.
    const uint32_t bits = p->presence;
    if (bits & ZET_SHOW_PARAMS_PREFERENCE)
        ZetProtocolShowParametersSetPreference(r, p->preference);
    if (bits & ZET_SHOW_PARAMS_WINDOW_SIZE)
        SetResolution(r, p->windowWidth, p->windowHeight, allocator, ZetProtocolShowParametersSetWindowSize);
    if (bits & ZET_SHOW_PARAMS_FRAMES_PER_SEC)
        ZetProtocolShowParametersSetFramesPerSec(r, p->framesPerSec);
    if (bits & ZET_SHOW_PARAMS_PIXEL_RATE)
        ZetProtocolShowParametersSetPixelRate(r, p->pixelRate);
    if (bits & ZET_SHOW_PARAMS_BANDWIDTH)
        ZetProtocolShowParametersSetBandwidth(r, p->bandwidth);
    if (bits & ZET_SHOW_PARAMS_TEMPORAL_SPATIAL_TRADEOFF)
        ZetProtocolShowParametersSetTemporalSpatialTradeoff(r, p->temporalSpatialTradeoff);
    if (bits & ZET_SHOW_PARAMS_MIN_WINDOW_SIZE)
        SetResolution(r, p->minWindowWidth, p->minWindowHeight, allocator, ZetProtocolShowParametersSetMinWindowSize);
    if (bits & ZET_SHOW_PARAMS_MIN_FRAMES_PER_SEC)
        ZetProtocolShowParametersSetMinFramesPerSec(r, p->minFramesPerSec);
    if (bits & ZET_SHOW_PARAMS_MIN_PIXEL_RATE)
        ZetProtocolShowParametersSetMinPixelRate(r, p->minPixelRate);
    if (bits & ZET_SHOW_PARAMS_MIN_BANDWIDTH)
        ZetProtocolShowParametersSetMinBandwidth(r, p->minBandwidth);
    return r;
}

ZetShowParams *ZetShowParamsFromProtocolShowParameters(ZetShowParams *p, const ZetProtocolShowParameters *r) {
    // Must come first, because the helpers below only OR bits in and would otherwise keep those of
    // an earlier use.
    p->presence = 0;
    // A null pointer means the element is absent: neither field nor bit is touched. If bandwidth
    // 512 is the only element, presence ends as 0x010 and the other fields keep their old
    // contents, so readers must check the bit first.
    auto take = [p](const auto *value, auto *field, uint32_t bit) {
        if (value != nullptr) {
            *field = *value;
            p->presence |= bit;
        }
    };
    // Width and height travel as one element and share one bit, so both are written or neither is.
    auto takeSize = [p](const ZetProtocolResolution *size, int32_t *width, int32_t *height, uint32_t bit) {
        if (size != nullptr) {
            *width = size->width;
            *height = size->height;
            p->presence |= bit;
        }
    };
    take(ZetProtocolShowParametersGetPreference(r), &p->preference, ZET_SHOW_PARAMS_PREFERENCE);
    takeSize(ZetProtocolShowParametersGetWindowSize(r), &p->windowWidth, &p->windowHeight, ZET_SHOW_PARAMS_WINDOW_SIZE);
    take(ZetProtocolShowParametersGetFramesPerSec(r), &p->framesPerSec, ZET_SHOW_PARAMS_FRAMES_PER_SEC);
    take(ZetProtocolShowParametersGetPixelRate(r), &p->pixelRate, ZET_SHOW_PARAMS_PIXEL_RATE);
    take(ZetProtocolShowParametersGetBandwidth(r), &p->bandwidth, ZET_SHOW_PARAMS_BANDWIDTH);
    takeSize(ZetProtocolShowParametersGetMinWindowSize(r), &p->minWindowWidth, &p->minWindowHeight,
             ZET_SHOW_PARAMS_MIN_WINDOW_SIZE);
    take(ZetProtocolShowParametersGetMinFramesPerSec(r), &p->minFramesPerSec, ZET_SHOW_PARAMS_MIN_FRAMES_PER_SEC);
    take(ZetProtocolShowParametersGetMinPixelRate(r), &p->minPixelRate, ZET_SHOW_PARAMS_MIN_PIXEL_RATE);
    take(ZetProtocolShowParametersGetMinBandwidth(r), &p->minBandwidth, ZET_SHOW_PARAMS_MIN_BANDWIDTH);
    take(ZetProtocolShowParametersGetTemporalSpatialTradeoff(r), &p->temporalSpatialTradeoff,
         ZET_SHOW_PARAMS_TEMPORAL_SPATIAL_TRADEOFF);
    return p;
}

ZetVector_ZetIdentity *ZetVector_ZetIdentityFromProtocolIdentities(ZetVector_ZetIdentity *to,
                                                                   const ZetVector_ZetProtocolIdentity *from) {
    // A null source gives null and leaves the target alone; an empty one returns the target
    // unchanged.
    if (from == nullptr)
        return nullptr;
    for (const ZetProtocolIdentity *e = from->begin; e != from->end; ++e) {
        ZetIdentity identity;
        // A failed construct has already released its strings, so skipping the entry leaves
        // nothing to destroy.
        if (ZetIdentityConstructFromStrings(&identity, &e->name, &e->version, to->allocator) == nullptr)
            continue;
        ZetVector_ZetIdentityPushBack(to, &identity);
        // The vector keeps its own copy, so the temporary is released on each pass.
        ZetIdentityDestruct(&identity);
    }
    return to;
}

ZetVector_ZetProtocolIdentity *ZetVector_ZetProtocolIdentityFromIdentities(ZetVector_ZetProtocolIdentity *to,
                                                                           const ZetVector_ZetIdentity *from) {
    if (from == nullptr)
        return nullptr;
    for (const ZetIdentity *e = from->begin; e != from->end; ++e) {
        ZetProtocolIdentity identity;
        // Uses the target's allocator, so the new entry does not depend on the source list's
        // allocator.
        if (ZetProtocolIdentityConstruct(&identity, &e->name, &e->version, to->allocator) == nullptr)
            continue;
        ZetVector_ZetProtocolIdentityPushBack(to, &identity);
        ZetProtocolIdentityDestruct(&identity);
    }
    // A non-null result does not prove that each entry was taken: with three sources and one
    // failed construct, at most two are appended.
    return to;
}
