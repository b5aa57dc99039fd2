// A host's display texts per language: one UTF-16LE file per language, one
// text per line, read at engine start; the host's slots point at the texts of
// the current language.
#pragma once

#include "Os/ZetAllocator.h"
#include "app/NorvuClient.h"

typedef struct AppStringTable {
    uint16_t *contents;      // the file, line breaks turned into terminators
    const uint16_t **entries; // pointers into contents
    uint32_t entryCount;
    ZetSizeT contentsSize;   // bytes
} AppStringTable;

typedef struct AppStrings {
    ZetAllocator *allocator;
    uint32_t languageCount;
    uint32_t currentLanguage;
    AppStringTable *tables;
    uint32_t loadedFilesMask; // bit i mod 32: file i was read whole
} AppStrings;

// Null parameters give an object without languages and with no slots.
AppStrings *AppStringsConstruct(AppStrings *strings, const NorvuClientStringTableParams *params,
                                ZetAllocator *allocator);
void AppStringsDestruct(AppStrings *strings);
ZetBool AppStringsSetCurrentLanguage(AppStrings *strings, uint32_t index);

// The process-wide slots.
const uint16_t *AppStringsGet(uint32_t index); // the empty text past the slot count
uint32_t AppStringsGetTableCount(void);
void AppStringsSetTableCount(uint32_t count);
void AppStringsSetTable(const uint16_t **slots);
void AppStringsSetEntry(uint32_t index, const uint16_t *text);
