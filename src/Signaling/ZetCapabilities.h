// Session capabilities: everything one side of a call states about itself at
// once (sources, connections, generic-data protocols, receive bandwidth,
// focus). A plain value without locks: owners copy it under their own lock.
#pragma once

#include "Os/ZetStringContainers.h"
#include "Signaling/ZetConnection.h"

typedef struct ZetCapabilities {
    ZetVector_ZetSource sources; // meaningful when sourcesPresent
    ZetBool sourcesPresent;
    ZetVector_ZetConnection connections; // meaningful when connectionsPresent
    ZetBool connectionsPresent;
    ZetVector_ZetString extensions; // meaningful when extensionsPresent
    ZetBool extensionsPresent;
    uint32_t bandwidth; // 0 by default
    ZetBool focus;      // travels beside the capabilities, never compared
    ZetBool valid;      // built by an endpoint or read from a peer
} ZetCapabilities;

// Empty lists, nothing present, bandwidth 0, focus and valid clear; never fails.
ZetCapabilities *ZetCapabilitiesConstructDefault(ZetCapabilities *c, ZetAllocator *allocator);
// A given list is copied (in the allocator) and marked present; valid stays clear.
ZetCapabilities *ZetCapabilitiesConstruct(ZetCapabilities *c, const ZetVector_ZetSource *sources,
                                          const ZetVector_ZetConnection *connections, uint32_t bandwidth,
                                          ZetBool focus, ZetAllocator *allocator);
ZetCapabilities *ZetCapabilitiesConstructCopy(ZetCapabilities *dst, const ZetCapabilities *src);
ZetCapabilities *ZetCapabilitiesAssign(ZetCapabilities *dst, const ZetCapabilities *src);
void ZetCapabilitiesDestruct(ZetCapabilities *c);
// Bandwidth, present flags, source ids, connections, extensions and valid;
// focus takes no part, lists are compared even when absent.
ZetBool ZetCapabilitiesEqual(const ZetCapabilities *a, const ZetCapabilities *b);
// With a list: replaces the sources (false, unchanged, on failure) and marks
// them present exactly when the list is not empty. With null: no sources.
ZetBool ZetCapabilitiesSetSources(ZetCapabilities *c, const ZetVector_ZetSource *sources);
