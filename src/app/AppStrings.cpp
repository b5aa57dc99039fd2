// Language files: UTF-16LE, texts separated by runs of CR and LF, exactly
// slot count - 1 breaks per file. A leading byte-order mark is skipped.
#include "app/AppStrings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Os/ZetLog.h"
#include "app/AppLogCategory.h"

namespace {

// Loads one text file per language into memory, cuts it in place into zero-terminated texts and
// points the host's slots at the texts of the chosen language. AppStringsConstruct runs
// ReadStringFile and then PrepareStringTable for each language; AppStringsSetCurrentLanguage later
// copies that table's entry pointers into the slots, from which AppStringsGet reads. The slot
// array and its count are process-wide and come from the host, while the tables belong to the
// AppStrings object. The slots point straight into the tables' contents, so those texts can be
// used as long as the object lives.
const uint16_t kEmpty[1] = {0};
const uint16_t **slots = nullptr;
uint32_t slotCount = 0;

bool IsBreak(uint16_t unit) { return unit == 13 || unit == 10; }

// The sizes given back must match the allocations: contents has two extra bytes for its
// terminator, and entryCount is the count that entries was allocated with. Resetting the table
// makes a second call do nothing and marks the language as unavailable.
void TableFree(ZetAllocator *allocator, AppStringTable *table) {
    if (table->contents != nullptr)
        ZetAllocatorDeallocate(allocator, table->contents, table->contentsSize + 2);
    if (table->entries != nullptr)
        ZetAllocatorDeallocate(allocator, table->entries, sizeof(uint16_t *) * table->entryCount);
    *table = AppStringTable{};
}

// Reads file i whole into the table; false only when memory ran out.
bool ReadStringFile(AppStrings *strings, const NorvuClientStringTableParams *params, uint32_t i) {
    char path[4096];
    int length = snprintf(path, sizeof path, "%s%s", params->folderPrefix != nullptr ? params->folderPrefix : "",
                          params->fileNames[i] != nullptr ? params->fileNames[i] : "");
    // The longest path that fits has 4095 characters. A longer one returns false and so fails the
    // whole construction, whereas a file that cannot be opened merely leaves its language empty.
    if (length < 0 || size_t(length) >= sizeof path) {
        ZET_LOG_ERROR(AppLogCategory(), "ZetStringConstructFormatted() returned error!");
        return false;
    }
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        ZET_LOG_WARNING(AppLogCategory(), "fopen() returned error for file %s! with error %s", path, strerror(errno));
        return true;
    }
    bool result = true;
    // Is below zero after a failed check, which skips the read; the file is still closed and the
    // result stays true.
    long size = -1;
    if (fseek(file, 0, SEEK_END) != 0)
        ZET_LOG_WARNING(AppLogCategory(), "fseek() returned error for file %s!", path);
    else if ((size = ftell(file)) < 0)
        ZET_LOG_WARNING(AppLogCategory(), "ftell() returned error for file %s!", path);
    else if (fseek(file, 0, SEEK_SET) != 0)
        ZET_LOG_WARNING(AppLogCategory(), "fseek() returned error for file %s!", path), size = -1;
    else if (size % 2 != 0)
        ZET_LOG_WARNING(AppLogCategory(), "length of file %s incorrrect!", path), size = -1;
    if (size >= 0) {
        AppStringTable *table = &strings->tables[i];
        table->contentsSize = ZetSizeT(size);
        table->contents = static_cast<uint16_t *>(ZetAllocatorAllocate(strings->allocator, table->contentsSize + 2));
        if (table->contents == nullptr) {
            ZET_LOG_ERROR(AppLogCategory(), "ZetAllocatorAllocate() returned error!");
            result = false;
        } else {
            // The two bytes beyond the file stay zero, so the last text is terminated even when
            // the file ends without a break.
            memset(table->contents, 0, table->contentsSize + 2);
            size_t units = fread(table->contents, 2, table->contentsSize / 2, file);
            if (units == table->contentsSize / 2) {
                // Tells that the file was read whole, not that its texts are usable:
                // PrepareStringTable may still drop the table. Files 1 and 33 share bit 1.
                strings->loadedFilesMask |= 1u << (i % 32);
            } else {
                ZET_LOG_WARNING(AppLogCategory(), "fread() returned error or incorrect length for file %s!", path);
                TableFree(strings->allocator, table);
            }
        }
    }
    fclose(file);
    return result;
}

// Splits the contents into texts; a count that does not match the slots empties the language.
bool PrepareStringTable(AppStrings *strings, uint32_t i) {
    AppStringTable *table = &strings->tables[i];
    if (table->contents == nullptr)
        return true;
    const size_t units = table->contentsSize / 2;
    // The mark tells the byte order, it is no text.
    const size_t start = units > 0 && table->contents[0] == 0xFEFF ? 1 : 0;
    uint32_t breaks = 0;
    for (size_t u = start; u < units;) {
        if (!IsBreak(table->contents[u])) {
            ++u;
            continue;
        }
        // A run counts once however long it is, so CR LF is one break, and so is CR LF CR LF. A
        // blank line therefore does not make an empty text.
        ++breaks;
        while (u < units && IsBreak(table->contents[u]))
            table->contents[u++] = 0;
    }
    // Without slots, slotCount - 1 would wrap to the largest value, hence the test for 0. With 4
    // slots a file needs 3 breaks; 2 or 4 free the table, yet the return is true so that the other
    // languages still load.
    if (slotCount == 0 || breaks != slotCount - 1) {
        ZET_LOG_WARNING(AppLogCategory(), "Table %u with %u entries does not match master table with %u entries!", i,
                        breaks, slotCount - 1);
        TableFree(strings->allocator, table);
        return true;
    }
    table->entries =
        static_cast<const uint16_t **>(ZetAllocatorAllocate(strings->allocator, sizeof(uint16_t *) * breaks));
    if (breaks > 0 && table->entries == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "ZetAllocatorAllocate() returned error!");
        return false;
    }
    // Set after the allocation succeeded, as TableFree takes the size of entries from it.
    table->entryCount = breaks;
    size_t u = start;
    // With 4 slots, three texts that each end in a break become entries 0 to 2; text after the
    // last break gets no entry.
    for (uint32_t e = 0; e < breaks; ++e) {
        table->entries[e] = table->contents + u;
        while (table->contents[u] != 0)
            ++u;
        while (u < units && table->contents[u] == 0)
            ++u;
    }
    return true;
}

} // namespace

AppStrings *AppStringsConstruct(AppStrings *strings, const NorvuClientStringTableParams *params,
                                ZetAllocator *allocator) {
    if (strings == nullptr)
        return nullptr;
    *strings = AppStrings{};
    strings->allocator = allocator;
    // Drops the slots of an earlier object, so that null parameters end with none.
    slots = nullptr;
    slotCount = 0;
    if (params == nullptr)
        return strings;
    // Cleared up front, so a failed construction leaves 0 in the host's mask.
    if (params->loadedFilesMask != nullptr)
        *params->loadedFilesMask = 0;
    slots = params->slots;
    slotCount = params->slotCount;
    if (params->languageCount == 0)
        return strings;
    strings->tables = static_cast<AppStringTable *>(
        ZetAllocatorAllocate(allocator, sizeof(AppStringTable) * params->languageCount));
    if (strings->tables == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "ZetAllocatorAllocate() returned error!");
        return nullptr;
    }
    // Set after the allocation, since AppStringsDestruct walks this many tables. They are emptied
    // before the first file is read, so a failure midway can also pass the untouched ones to
    // TableFree.
    strings->languageCount = params->languageCount;
    for (uint32_t i = 0; i < strings->languageCount; ++i)
        strings->tables[i] = AppStringTable{};
    for (uint32_t i = 0; i < strings->languageCount; ++i) {
        if (!ReadStringFile(strings, params, i)) {
            ZET_LOG_ERROR(AppLogCategory(), "ReadStringFiles() returned error!");
            AppStringsDestruct(strings);
            return nullptr;
        }
        if (!PrepareStringTable(strings, i)) {
            ZET_LOG_ERROR(AppLogCategory(), "PrepareStringTables() returned error!");
            AppStringsDestruct(strings);
            return nullptr;
        }
    }
    if (params->loadedFilesMask != nullptr)
        *params->loadedFilesMask = strings->loadedFilesMask;
    return strings;
}

void AppStringsDestruct(AppStrings *strings) {
    for (uint32_t i = 0; i < strings->languageCount; ++i)
        TableFree(strings->allocator, &strings->tables[i]);
    if (strings->tables != nullptr)
        ZetAllocatorDeallocate(strings->allocator, strings->tables, sizeof(AppStringTable) * strings->languageCount);
    *strings = AppStrings{};
}

ZetBool AppStringsSetCurrentLanguage(AppStrings *strings, uint32_t index) {
    ZET_LOG_DEBUG(AppLogCategory(), "AppStringsSetCurrentLanguage index to: %u ", index);
    if (strings->languageCount == 0) {
        ZET_LOG_WARNING(AppLogCategory(), "Table for language is empty!");
        return ZET_FALSE;
    }
    if (index >= strings->languageCount) {
        ZET_LOG_WARNING(AppLogCategory(),
                        "Language index %u invalid, only %u languages supported. Setting to default (English)!", index,
                        strings->languageCount);
        index = 0;
    }
    const AppStringTable *table = &strings->tables[index];
    // An unavailable language changes neither the slots nor currentLanguage, so the former texts
    // stay in use.
    if (table->entryCount == 0) {
        ZET_LOG_WARNING(AppLogCategory(), "Table for language index %u unavailable!", index);
        return ZET_FALSE;
    }
    // Adding 1 on the left avoids a wrap when the count is 0. With 4 slots, slots 0 to 2 are set
    // and slot 3 keeps what the host put there.
    for (uint32_t j = 0; j + 1 < slotCount && j < table->entryCount; ++j)
        slots[j] = table->entries[j];
    strings->currentLanguage = index;
    return ZET_TRUE;
}

const uint16_t *AppStringsGet(uint32_t index) {
    // A missing slot array or an unset slot gives the empty text as well, so the result is never
    // null.
    if (index >= slotCount || slots == nullptr || slots[index] == nullptr)
        return kEmpty;
    return slots[index];
}

uint32_t AppStringsGetTableCount(void) { return slotCount; }
void AppStringsSetTableCount(uint32_t count) { slotCount = count; }
void AppStringsSetTable(const uint16_t **table) { slots = table; }

void AppStringsSetEntry(uint32_t index, const uint16_t *text) {
    if (slots != nullptr && index < slotCount)
        slots[index] = text;
}
