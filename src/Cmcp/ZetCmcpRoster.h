// The conference roster as the engine sees it: participants with their media
// sources, and the meshes of foci that carry the conference. Plain values that
// copy deeply; a failed copy or assignment returns null and leaves the target
// as it was.
#pragma once

#include "Os/ZetStringContainers.h"
#include "Os/ZetUri.h"
#include "Signaling/ZetMedia.h"

// One participant.
typedef struct ZetCmcpRosterEntry {
    ZetUri uri;
    ZetString displayText;
    ZetVector_ZetSource sources;
} ZetCmcpRosterEntry;

ZetCmcpRosterEntry *ZetCmcpRosterEntryConstruct(ZetCmcpRosterEntry *entry, const ZetUri *uri,
                                                const char *displayText, ZetAllocator *allocator);
ZetCmcpRosterEntry *ZetCmcpRosterEntryConstructCopy(ZetCmcpRosterEntry *dst, const ZetCmcpRosterEntry *src);
ZetCmcpRosterEntry *ZetCmcpRosterEntryAssign(ZetCmcpRosterEntry *dst, const ZetCmcpRosterEntry *src);
void ZetCmcpRosterEntryDestruct(ZetCmcpRosterEntry *entry);
// URIs, display texts and every field of every source equal.
ZetBool ZetCmcpRosterEntryEqual(const ZetCmcpRosterEntry *a, const ZetCmcpRosterEntry *b);
ZET_SESSION_ELEMENT(ZetCmcpRosterEntry, ZetCmcpRosterEntryEqual, ZetSession::Unordered<ZetCmcpRosterEntry>);
ZET_DECLARE_CHECKED_VECTOR(ZetCmcpRosterEntry);

// One focus of a mesh.
typedef struct ZetCmcpMeshFocus {
    ZetString id;
    ZetVector_ZetString addresses;
    ZetString displayText;
} ZetCmcpMeshFocus;

ZetCmcpMeshFocus *ZetCmcpMeshFocusConstruct(ZetCmcpMeshFocus *focus, const char *id, const char *displayText,
                                            ZetAllocator *allocator);
ZetCmcpMeshFocus *ZetCmcpMeshFocusConstructCopy(ZetCmcpMeshFocus *dst, const ZetCmcpMeshFocus *src);
ZetCmcpMeshFocus *ZetCmcpMeshFocusAssign(ZetCmcpMeshFocus *dst, const ZetCmcpMeshFocus *src);
void ZetCmcpMeshFocusDestruct(ZetCmcpMeshFocus *focus);
ZetBool ZetCmcpMeshFocusEqual(const ZetCmcpMeshFocus *a, const ZetCmcpMeshFocus *b);
ZET_SESSION_ELEMENT(ZetCmcpMeshFocus, ZetCmcpMeshFocusEqual, ZetSession::Unordered<ZetCmcpMeshFocus>);
ZET_DECLARE_CHECKED_VECTOR(ZetCmcpMeshFocus);

// One mesh; the optional parts count only with their presence byte set.
typedef struct ZetCmcpMeshEntry {
    ZetString id;
    ZetString gateway;
    uint8_t gatewayPresent;
    ZetVector_ZetCmcpMeshFocus foci;
    uint8_t fociPresent;
    ZetVector_ZetString removedFoci;
    uint8_t removedFociPresent;
    uint32_t words[2]; // the owner's: carried, copied and compared, never set here
} ZetCmcpMeshEntry;

// No optional part present, words 0.
ZetCmcpMeshEntry *ZetCmcpMeshEntryConstruct(ZetCmcpMeshEntry *entry, const char *id, ZetAllocator *allocator);
ZetCmcpMeshEntry *ZetCmcpMeshEntryConstructCopy(ZetCmcpMeshEntry *dst, const ZetCmcpMeshEntry *src);
ZetCmcpMeshEntry *ZetCmcpMeshEntryAssign(ZetCmcpMeshEntry *dst, const ZetCmcpMeshEntry *src);
void ZetCmcpMeshEntryDestruct(ZetCmcpMeshEntry *entry);
// The id, the same optional parts present and equal, and both words.
ZetBool ZetCmcpMeshEntryEqual(const ZetCmcpMeshEntry *a, const ZetCmcpMeshEntry *b);
ZET_SESSION_ELEMENT(ZetCmcpMeshEntry, ZetCmcpMeshEntryEqual, ZetSession::Unordered<ZetCmcpMeshEntry>);
ZET_DECLARE_CHECKED_VECTOR(ZetCmcpMeshEntry);
