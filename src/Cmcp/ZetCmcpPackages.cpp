// Package entry points over the generated bindings; the version attribute is
// optional in every package, so a check needs it present.
#include "ZetCmcpPackages.h"

#include "ZetCmcpDocuments.h"
#include "xml/ZetXsdDocument.h"

namespace {
// The version attribute is the first optional attribute of every package root.
template <class T> ZetBool HasVersion(const T *package, uint32_t version) {
    // The presence bit comes first because the version field alone does not say whether the
    // attribute was given: a participant package whose field holds 4 but whose bit 0 is clear
    // gives false. A null package also gives false, so a failed parse can be passed straight in.
    return package != nullptr && (package->attributePresence & 0x1u) && package->version == int32_t(version)
               ? ZET_TRUE
               : ZET_FALSE;
}
} // namespace

// The roster notify stamps its packages with this value and ZetPartPkgCheckVersion compares
// against the same constant, so a change to ZET_PART_PKG_VERSION moves what is written and what is
// accepted together.
uint32_t ZetPartPkgGetVersion(void) { return ZET_PART_PKG_VERSION; }
ZetBool ZetPartPkgCheckVersion(const ZetPartPkgParticipantPackage *package) {
    return HasVersion(package, ZET_PART_PKG_VERSION);
}
const ZetXsdSchema *ZetPartPkgGetDescriptor(void) { return ZetPartPkgGetSchema(); }
ZetPartPkgParticipantPackage *ZetPartPkgParseString(const char *text, ZetAllocator *allocator) {
    return ZetPartPkgParseCStr(text, allocator);
}
ZetBool ZetPartPkgWrite(const ZetPartPkgParticipantPackage *package, ZetBool qualified, ZetBool compact,
                        ZetString *output) {
    return ZetPartPkgSerialize(package, qualified, compact, output);
}
// For a package that came from a parse. One built in place, as the roster notify builds its own on
// the stack, is ended with ZetPartPkgParticipantPackageDestruct instead.
void ZetPartPkgFree(ZetPartPkgParticipantPackage *package) { ZetPartPkgDestroy(package); }
ZetPartPkgParticipantPackage *ZetPartPkgParticipantPackageConstruct(ZetPartPkgParticipantPackage *r,
                                                                    const ZetPartPkgParticipant *participants,
                                                                    ZetSizeT count,
                                                                    ZetPartPkgParticipantPackageStatus status,
                                                                    ZetAllocator *allocator) {
    // The lambda calls the overload without participants to build the empty package in r, and the
    // helper then fills its participant list from the array. The two functions differ in their
    // parameters alone, so the argument list decides which one runs.
    return ZetXsdDocument::ConstructWithItems(r, &ZetPartPkgParticipantPackage::participant, participants, count, [&] {
        return ZetPartPkgParticipantPackageConstruct(r, status, allocator);
    });
}

// Stamped into the package by ZetCmcpServerMemberNotifySelectedParticipants and expected by the
// check below, through one constant.
uint32_t ZetSelPartPkgGetVersion(void) { return ZET_SEL_PART_PKG_VERSION; }
ZetBool ZetSelPartPkgCheckVersion(const ZetSelPartPkgSelectedParticipantPackage *package) {
    return HasVersion(package, ZET_SEL_PART_PKG_VERSION);
}
const ZetXsdSchema *ZetSelPartPkgGetDescriptor(void) { return ZetSelPartPkgGetSchema(); }
ZetSelPartPkgSelectedParticipantPackage *ZetSelPartPkgParseString(const char *text, ZetAllocator *allocator) {
    return ZetSelPartPkgParseCStr(text, allocator);
}
ZetBool ZetSelPartPkgWrite(const ZetSelPartPkgSelectedParticipantPackage *package, ZetBool qualified, ZetBool compact,
                           ZetString *output) {
    return ZetSelPartPkgSerialize(package, qualified, compact, output);
}
void ZetSelPartPkgFree(ZetSelPartPkgSelectedParticipantPackage *package) { ZetSelPartPkgDestroy(package); }

uint32_t ZetMeshPkgGetVersion(void) { return ZET_MESH_PKG_VERSION; }
ZetBool ZetMeshPkgCheckVersion(const ZetMeshPkgMeshPackage *package) {
    // As for the other packages, an absent version attribute fails the check just as a different
    // number does.
    return HasVersion(package, ZET_MESH_PKG_VERSION);
}
const ZetXsdSchema *ZetMeshPkgGetDescriptor(void) { return ZetMeshPkgGetSchema(); }
ZetMeshPkgMeshPackage *ZetMeshPkgParseString(const char *text, ZetAllocator *allocator) {
    return ZetMeshPkgParseCStr(text, allocator);
}
ZetBool ZetMeshPkgWrite(const ZetMeshPkgMeshPackage *package, ZetBool qualified, ZetBool compact, ZetString *output) {
    return ZetMeshPkgSerialize(package, qualified, compact, output);
}
void ZetMeshPkgFree(ZetMeshPkgMeshPackage *package) { ZetMeshPkgDestroy(package); }
