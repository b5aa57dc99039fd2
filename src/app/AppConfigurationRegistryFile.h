// The values file of one registry key, a bounded text format:
//   "norvu-registry 1\n", then one line per value:
//   <type> ' ' <name length> ':' <name bytes> ' ' <data as lowercase hex> '\n'
// with type "multi_sz", "sz", "dword" or "binary". A file that breaks any
// rule (unknown type, a length past its bound, odd or non-hex data, a dword
// that is not 4 bytes, a repeated name, more than the bounded count of
// values) does not parse as a whole. Internal to the registry; the fuzz
// target and tests reach the decoder here.
#pragma once

#include "Os/ZetString.h"

#define APP_REGISTRY_FILE_MAX_SIZE (4u * 1024u * 1024u)
#define APP_REGISTRY_NAME_MAX 1024u
#define APP_REGISTRY_VALUE_MAX (1024u * 1024u)
#define APP_REGISTRY_VALUES_MAX 1024u

typedef enum AppRegistryType {
    APP_REGISTRY_MULTI_SZ,
    APP_REGISTRY_SZ,
    APP_REGISTRY_DWORD,
    APP_REGISTRY_BINARY,
} AppRegistryType;

// One value as it lies in the file text.
typedef struct AppRegistryEntry {
    AppRegistryType type;
    const char *name;
    ZetSizeT nameLength;
    const char *hex;
    ZetSizeT hexLength; // twice the data bytes
} AppRegistryEntry;

// Checks the whole text; false when it does not parse. On success *found
// says whether name is present and *entry is its value.
ZetBool AppRegistryFileFind(const char *text, ZetSizeT size, const char *name, ZetBool *found,
                            AppRegistryEntry *entry);
// A file text holding the values of text (which must parse, or be null for
// none) with name set to the given data, into out (assigned).
ZetBool AppRegistryFileRewrite(const char *text, ZetSizeT size, const char *name, AppRegistryType type,
                               const uint8_t *data, ZetSizeT length, ZetString *out);
// The data bytes of an entry into a block of entry->hexLength / 2 bytes.
void AppRegistryEntryData(const AppRegistryEntry *entry, uint8_t *data);
// Loads an entry into the kind's data (list, text, u32, bool); false when
// the entry's type is not the kind's or memory runs out.
ZetBool AppRegistryEntryDecode(const AppRegistryEntry *entry, uint32_t kind, void *data, ZetAllocator *allocator);
