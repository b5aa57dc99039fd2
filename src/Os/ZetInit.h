// Module initialisation tables. Every engine module is a constant table of
// {initialise, uninitialise} rows run by the counted runners below: rows run in
// order, a failing row undoes the ones before it, and a per-module counter keeps
// shared modules up until their last user is gone. The runners take no lock.
#pragma once

#include "Os/ZetTypes.h"

typedef ZetBool (*ZetInitFunction)(void);
typedef void (*ZetUninitFunction)(void);

typedef struct ZetInitTableEntry {
    ZetInitFunction initialize;     // null counts as success
    ZetUninitFunction uninitialize; // null is skipped
} ZetInitTableEntry;

// Runs the rows in order; on the first failure undoes the earlier rows backwards.
ZetBool ZetInitTableInitialize(const ZetInitTableEntry *table, ZetSizeT count);
// Runs the uninitialisers from the last row to the first.
void ZetInitTableUninitialize(const ZetInitTableEntry *table, ZetSizeT count);

// Runs the table only when the counter is 0 or below; counts every success.
ZetBool ZetInitTableInitializeCounted(const ZetInitTableEntry *table, ZetSizeT count, int32_t *counter);
// Counts down and runs the table backwards when the counter reaches exactly 0.
void ZetInitTableUninitializeCounted(const ZetInitTableEntry *table, ZetSizeT count, int32_t *counter);

// The engine version a.b.c.d, one byte each, a in the highest byte.
uint32_t ZetVersionGet(void);
// Parses a build tag of the form "$Name: PREFIX_PRODUCT_A_B_C_BUILD $"
// into a version number; never fails (missing or non-numeric fields read 0).
uint32_t ZetVersionParse(const char *buildTag);
// The build tag of this build, and the version row of the utilities module.
const char *ZetVersionBuildTag(void);
ZetBool ZetVersionInitialize(void);
// Formats "%u.%u.%u.%u" into buffer; returns the full length as ZetSNPrintf does.
int ZetVersionFormat(uint32_t version, char *buffer, ZetSizeT size);
