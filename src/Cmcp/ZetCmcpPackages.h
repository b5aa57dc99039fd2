// The event packages carried in CMCP notifies: participant (version 4),
// selected participant and mesh (version 2). Records are generated from their
// schemas; an unknown enumeration text refuses the whole document.
#pragma once

#include "ZetMeshPkg.h"
#include "ZetPartPkg.h"
#include "ZetSelPartPkg.h"

enum : uint32_t { ZET_PART_PKG_VERSION = 4, ZET_SEL_PART_PKG_VERSION = 2, ZET_MESH_PKG_VERSION = 2 };

// Participant package. ZetPartPkgParse (text, length, allocator) is the generated one.
uint32_t ZetPartPkgGetVersion(void);
// True exactly for a given package whose version attribute is present and 4.
ZetBool ZetPartPkgCheckVersion(const ZetPartPkgParticipantPackage *package);
const ZetXsdSchema *ZetPartPkgGetDescriptor(void);
ZetPartPkgParticipantPackage *ZetPartPkgParseString(const char *text, ZetAllocator *allocator);
// Qualified adds the prefix "ZetPartPkg" and the namespace on the root only.
ZetBool ZetPartPkgWrite(const ZetPartPkgParticipantPackage *package, ZetBool qualified, ZetBool compact,
                        ZetString *output);
void ZetPartPkgFree(ZetPartPkgParticipantPackage *package);
// Copies the participants in array order; null, holding nothing, for count 0.
ZetPartPkgParticipantPackage *ZetPartPkgParticipantPackageConstruct(ZetPartPkgParticipantPackage *r,
                                                                    const ZetPartPkgParticipant *participants,
                                                                    ZetSizeT count,
                                                                    ZetPartPkgParticipantPackageStatus status,
                                                                    ZetAllocator *allocator);

// Selected-participant package. ZetSelPartPkgParse is the generated one.
uint32_t ZetSelPartPkgGetVersion(void);
ZetBool ZetSelPartPkgCheckVersion(const ZetSelPartPkgSelectedParticipantPackage *package);
const ZetXsdSchema *ZetSelPartPkgGetDescriptor(void);
ZetSelPartPkgSelectedParticipantPackage *ZetSelPartPkgParseString(const char *text, ZetAllocator *allocator);
ZetBool ZetSelPartPkgWrite(const ZetSelPartPkgSelectedParticipantPackage *package, ZetBool qualified, ZetBool compact,
                           ZetString *output);
void ZetSelPartPkgFree(ZetSelPartPkgSelectedParticipantPackage *package);

// Mesh package. ZetMeshPkgParse is the generated one.
uint32_t ZetMeshPkgGetVersion(void);
ZetBool ZetMeshPkgCheckVersion(const ZetMeshPkgMeshPackage *package);
const ZetXsdSchema *ZetMeshPkgGetDescriptor(void);
ZetMeshPkgMeshPackage *ZetMeshPkgParseString(const char *text, ZetAllocator *allocator);
ZetBool ZetMeshPkgWrite(const ZetMeshPkgMeshPackage *package, ZetBool qualified, ZetBool compact, ZetString *output);
void ZetMeshPkgFree(ZetMeshPkgMeshPackage *package);
