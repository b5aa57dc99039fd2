// Session capabilities. Copies take the source's allocators; assignments copy
// first (ZetSession::AssignByCopy).
#include "Signaling/ZetCapabilities.h"

using namespace ZetSession;

// Later steps depend on this state: Construct can destruct a half-filled value because all three
// lists already exist, and Assign takes the allocator back out of the sources list.
ZetCapabilities *ZetCapabilitiesConstructDefault(ZetCapabilities *c, ZetAllocator *allocator) {
    ZetVector_ZetSourceConstructDefault(&c->sources, allocator);
    c->sourcesPresent = ZET_FALSE;
    ZetVector_ZetConnectionConstructDefault(&c->connections, allocator);
    c->connectionsPresent = ZET_FALSE;
    ZetVector_ZetStringConstructDefault(&c->extensions, allocator);
    c->extensionsPresent = ZET_FALSE;
    c->bandwidth = 0;
    c->focus = ZET_FALSE;
    c->valid = ZET_FALSE;
    return c;
}

ZetCapabilities *ZetCapabilitiesConstruct(ZetCapabilities *c, const ZetVector_ZetSource *sources,
                                          const ZetVector_ZetConnection *connections, uint32_t bandwidth,
                                          ZetBool focus, ZetAllocator *allocator) {
    ZetCapabilitiesConstructDefault(c, allocator);
    if ((sources != nullptr && !ReplaceList(&c->sources, sources)) ||
        (connections != nullptr && !ReplaceList(&c->connections, connections))) {
        ZetCapabilitiesDestruct(c);
        return nullptr;
    }
    // Presence follows the pointer and not the content, so an empty list passed here counts as
    // present, whereas SetSources would mark it absent. Extensions cannot be given and stay
    // absent.
    c->sourcesPresent = sources != nullptr;
    c->connectionsPresent = connections != nullptr;
    c->bandwidth = bandwidth;
    c->focus = focus;
    return c;
}

ZetCapabilities *ZetCapabilitiesConstructCopy(ZetCapabilities *dst, const ZetCapabilities *src) {
    // The plain fields follow only after all three lists exist; on null they have not been
    // written, so dst must not be used as a value.
    if (!MakeInOrder(Copy(&dst->sources, &src->sources), Copy(&dst->connections, &src->connections),
                     Copy(&dst->extensions, &src->extensions)))
        return nullptr;
    dst->sourcesPresent = src->sourcesPresent;
    dst->connectionsPresent = src->connectionsPresent;
    dst->extensionsPresent = src->extensionsPresent;
    dst->bandwidth = src->bandwidth;
    dst->focus = src->focus;
    dst->valid = src->valid;
    return dst;
}

// Flags and numbers keep their old values, so the record needs constructing again before it is
// read.
void ZetCapabilitiesDestruct(ZetCapabilities *c) {
    ZetVector_ZetSourceDestruct(&c->sources);
    ZetVector_ZetConnectionDestruct(&c->connections);
    ZetVector_ZetStringDestruct(&c->extensions);
}

ZetCapabilities *ZetCapabilitiesAssign(ZetCapabilities *dst, const ZetCapabilities *src) {
    return AssignByCopy(dst, src, ZetCapabilitiesConstructCopy, ZetCapabilitiesDestruct, [](ZetCapabilities *c) {
        // Fetched first, since the list holding it is about to be destructed. The reset leaves an
        // empty value that still uses its own allocator.
        ZetAllocator *allocator = c->sources.allocator;
        ZetCapabilitiesDestruct(c);
        ZetCapabilitiesConstructDefault(c, allocator);
    });
}

ZetBool ZetCapabilitiesEqual(const ZetCapabilities *a, const ZetCapabilities *b) {
    // The cheap fields come first and stop the comparison early. A change of focus alone compares
    // equal, so it has to be noticed in another way.
    return a->bandwidth == b->bandwidth && a->extensionsPresent == b->extensionsPresent &&
           a->sourcesPresent == b->sourcesPresent && a->connectionsPresent == b->connectionsPresent &&
           ZetVector_ZetSourceEqualIds(&a->sources, &b->sources) &&
           ZetVector_ZetConnectionEqual(&a->connections, &b->connections) &&
           ZetVector_ZetStringEqual(&a->extensions, &b->extensions) && a->valid == b->valid;
}

ZetBool ZetCapabilitiesSetSources(ZetCapabilities *c, const ZetVector_ZetSource *sources) {
    if (sources == nullptr) {
        ZetVector_ZetSourceClear(&c->sources);
        c->sourcesPresent = ZET_FALSE;
        return ZET_TRUE;
    }
    if (!ReplaceList(&c->sources, sources))
        return ZET_FALSE;
    // Taken from the stored list: two sources give present, a list of none gives absent, just as
    // null does. A failed replacement returns earlier and leaves the flag alone.
    c->sourcesPresent = !ZetVector_ZetSourceEmpty(&c->sources);
    return ZET_TRUE;
}
