// The values file codec and the multi-string conversions. Everything here
// reads only within the given text; lengths are checked before every read.
#include <cstring>

#include "app/AppConfigurationRegistry.h"
#include "app/AppConfigurationRegistryFile.h"
#include "app/AppLogCategory.h"

namespace {

constexpr char kHeader[] = "norvu-registry 1\n";
// The terminating NUL is left out, so the header is compared as plain bytes.
constexpr ZetSizeT kHeaderLength = sizeof(kHeader) - 1;
// Indexed by AppRegistryType in both directions: ParseLine turns the position into the type and
// AppendEntry reads it back, so the order must stay that of the enum.
constexpr const char *kTypeNames[] = {"multi_sz", "sz", "dword", "binary"};
constexpr char kHexDigits[] = "0123456789abcdef";

// Uppercase digits give -1 too, so each byte has one accepted spelling.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// One line from *cursor; false when it breaks a rule.
bool ParseLine(const char **cursor, const char *end, AppRegistryEntry *entry) {
    // Works on its own pointer and moves *cursor only on success. For "dword 3:abc 01000000\n" the
    // type ends at offset 5, nameLength is 3 and hexLength is 8.
    const char *p = *cursor;
    const char *space = static_cast<const char *>(memchr(p, ' ', ZetSizeT(end - p)));
    if (space == nullptr)
        return false;
    bool known = false;
    for (ZetSizeT t = 0; t < ZET_COUNTOF(kTypeNames); ++t)
        if (ZetSizeT(space - p) == strlen(kTypeNames[t]) && memcmp(p, kTypeNames[t], ZetSizeT(space - p)) == 0) {
            entry->type = AppRegistryType(t);
            known = true;
        }
    if (!known)
        return false;
    p = space + 1;
    ZetSizeT nameLength = 0;
    const char *digits = p;
    // Five digits at most keep the number at 99999, far from overflow; a sixth digit is then met
    // where ':' must stand and fails the line.
    while (p < end && *p >= '0' && *p <= '9' && p - digits < 5)
        nameLength = nameLength * 10 + ZetSizeT(*p++ - '0');
    if (p == digits || p >= end || *p != ':' || nameLength == 0 || nameLength > APP_REGISTRY_NAME_MAX)
        return false;
    ++p;
    // The name is taken by its length, not by a search, so it may itself hold spaces, colons or
    // newlines.
    if (ZetSizeT(end - p) < nameLength + 1 || p[nameLength] != ' ')
        return false;
    // The entry points into the text and owns nothing, so it is valid only as long as the text is.
    entry->name = p;
    entry->nameLength = nameLength;
    p += nameLength + 1;
    entry->hex = p;
    while (p < end && *p != '\n') {
        if (HexValue(*p) < 0)
            return false;
        ++p;
    }
    // Running out of text before a newline fails the line, the last one included. Empty data
    // passes here, and only a dword refuses it below.
    if (p >= end)
        return false;
    entry->hexLength = ZetSizeT(p - entry->hex);
    if (entry->hexLength % 2 != 0 || entry->hexLength / 2 > APP_REGISTRY_VALUE_MAX)
        return false;
    // AppRegistryEntryDecode fills a 4-byte array from such an entry and relies on this check.
    if (entry->type == APP_REGISTRY_DWORD && entry->hexLength != 8)
        return false;
    *cursor = p + 1;
    return true;
}

bool SameName(const AppRegistryEntry *a, const AppRegistryEntry *b) {
    return a->nameLength == b->nameLength && memcmp(a->name, b->name, a->nameLength) == 0;
}

// Visits every entry with its line of a text that parses; false (having
// visited a prefix) when it does not.
template <class Visit> bool AppConfigurationRegistryFileWalk(const char *text, ZetSizeT size, Visit visit) {
    // The size is tested before memcmp, so a text shorter than the header is not read past its
    // end.
    if (size > APP_REGISTRY_FILE_MAX_SIZE || size < kHeaderLength || memcmp(text, kHeader, kHeaderLength) != 0)
        return false;
    const char *begin = text + kHeaderLength;
    const char *end = text + size;
    ZetSizeT count = 0;
    for (const char *p = begin; p < end;) {
        AppRegistryEntry entry;
        const char *line = p;
        if (++count > APP_REGISTRY_VALUES_MAX || !ParseLine(&p, end, &entry))
            return false;
        // A repeated name: the earlier lines parsed already, so they are read again.
        for (const char *q = begin; q < p;) {
            AppRegistryEntry earlier;
            ParseLine(&q, end, &earlier);
            // The inner loop ends by reading the current line again, which brings q to p; without
            // q < p each entry would count as its own repeat.
            if (q < p && SameName(&earlier, &entry))
                return false;
        }
        visit(entry, line, p);
    }
    return true;
}

// Writes the line form that ParseLine reads. A false return can leave part of a line in out.
bool AppendEntry(ZetString *out, AppRegistryType type, const char *name, ZetSizeT nameLength, const uint8_t *data,
                 ZetSizeT length) {
    if (ZetStringAppendFormatted(out, "%s %zu:", kTypeNames[type], nameLength) == nullptr ||
        ZetStringAppendCStrLen(out, name, nameLength) == nullptr || ZetStringAppendChar(out, ' ') == nullptr ||
        !ZetStringReserve(out, ZetStringLength(out) + 2 * length + 1))
        return false;
    // Room for two digits per byte and the newline was reserved above, so the appends are not
    // checked one by one. The byte 60 becomes "3c".
    for (ZetSizeT i = 0; i < length; ++i) {
        const char pair[2] = {kHexDigits[data[i] >> 4], kHexDigits[data[i] & 15]};
        ZetStringAppendCStrLen(out, pair, 2);
    }
    return ZetStringAppendChar(out, '\n') != nullptr;
}

} // namespace

ZetBool AppRegistryFileFind(const char *text, ZetSizeT size, const char *name, ZetBool *found,
                            AppRegistryEntry *entry) {
    // Entries have non-empty names, so an empty name is reported as not found.
    const ZetSizeT nameLength = strlen(name);
    *found = ZET_FALSE;
    const bool parsed =
        AppConfigurationRegistryFileWalk(text, size, [&](const AppRegistryEntry &e, const char *, const char *) {
            if (e.nameLength == nameLength && memcmp(e.name, name, nameLength) == 0) {
                *entry = e;
                *found = ZET_TRUE;
            }
        });
    // The match may have been visited before a later line failed, so the answer is taken back.
    if (!parsed)
        *found = ZET_FALSE;
    return parsed ? ZET_TRUE : ZET_FALSE;
}

ZetBool AppRegistryFileRewrite(const char *text, ZetSizeT size, const char *name, AppRegistryType type,
                               const uint8_t *data, ZetSizeT length, ZetString *out) {
    const ZetSizeT nameLength = strlen(name);
    if (nameLength == 0 || nameLength > APP_REGISTRY_NAME_MAX || length > APP_REGISTRY_VALUE_MAX)
        return ZET_FALSE;
    // out is emptied before text is read, so text must not lie in out's own buffer. On a false
    // return out may hold a partial text.
    ZetStringClear(out);
    if (ZetStringAssignCStr(out, kHeader) == nullptr)
        return ZET_FALSE;
    // The walk cannot be stopped by its visitor, so after a failed append ok turns the remaining
    // visits into no-ops.
    bool ok = true;
    ZetSizeT kept = 0;
    if (text != nullptr) {
        // Other values keep their lines as they stand.
        const bool parsed = AppConfigurationRegistryFileWalk(
            text, size, [&](const AppRegistryEntry &e, const char *line, const char *lineEnd) {
                // The old line of this name is dropped and the new one goes to the end, so a
                // rewritten value changes its place in the file.
                if (e.nameLength == nameLength && memcmp(e.name, name, nameLength) == 0)
                    return;
                ++kept;
                ok = ok && ZetStringAppendRange(out, line, lineEnd) != nullptr;
            });
        if (!parsed)
            return ZET_FALSE;
    }
    // Replacing one of 1024 values keeps 1023 and passes; adding a new name to 1024 others is
    // refused.
    if (kept + 1 > APP_REGISTRY_VALUES_MAX)
        return ZET_FALSE;
    return ok && AppendEntry(out, type, name, nameLength, data, length) ? ZET_TRUE : ZET_FALSE;
}

// Needs an entry that ParseLine accepted: the digits are not checked again. "3c" gives 3 << 4 |
// 12, which is 60.
void AppRegistryEntryData(const AppRegistryEntry *entry, uint8_t *data) {
    for (ZetSizeT i = 0; i < entry->hexLength / 2; ++i)
        data[i] = uint8_t(HexValue(entry->hex[2 * i]) << 4 | HexValue(entry->hex[2 * i + 1]));
}

ZetBool AppRegistryEntryDecode(const AppRegistryEntry *entry, uint32_t kind, void *data, ZetAllocator *allocator) {
    // Indexed by kind. Two kinds share the dword type, so a stored dword can be loaded as a number
    // or as a bool.
    static constexpr AppRegistryType kTypeOfKind[] = {APP_REGISTRY_MULTI_SZ, APP_REGISTRY_SZ, APP_REGISTRY_DWORD,
                                                       APP_REGISTRY_DWORD, APP_REGISTRY_BINARY};
    if (kind >= ZET_COUNTOF(kTypeOfKind) || entry->type != kTypeOfKind[kind])
        return ZET_FALSE;
    const ZetSizeT length = entry->hexLength / 2;
    if (kind == APP_CONFIGURATION_KIND_U32 || kind == APP_CONFIGURATION_KIND_BOOL) {
        uint8_t bytes[4];
        AppRegistryEntryData(entry, bytes);
        // The least significant byte comes first: the data "01020000" gives 1 + 2 * 256 = 513.
        const uint32_t value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                               uint32_t(bytes[3]) << 24;
        if (kind == APP_CONFIGURATION_KIND_U32)
            *static_cast<uint32_t *>(data) = value;
        else
            *static_cast<uint8_t *>(data) = value != 0 ? 1 : 0;
        return ZET_TRUE;
    }
    // Binary passes the type check but has no loaded form here; its bytes come from
    // AppRegistryEntryData.
    if (kind == APP_CONFIGURATION_KIND_BINARY)
        return ZET_FALSE;
    char *bytes = length > 0 ? static_cast<char *>(ZetAllocatorAllocate(allocator, length)) : nullptr;
    if (length > 0 && bytes == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "ZetAllocatorAllocate() returned error!");
        return ZET_FALSE;
    }
    AppRegistryEntryData(entry, reinterpret_cast<uint8_t *>(bytes));
    ZetBool ok;
    if (kind == APP_CONFIGURATION_KIND_LIST) {
        ok = RegToListOfString(allocator, bytes, length, static_cast<ZetVector_ZetString *>(data));
        if (!ok)
            ZET_LOG_ERROR(AppLogCategory(), "RegToListOfString() returned error!");
    } else {
        // All but the stored terminator; a value without one loses its last byte.
        ok = ZetStringAssignCStrLen(static_cast<ZetString *>(data), bytes, length > 0 ? length - 1 : 0) != nullptr
                 ? ZET_TRUE
                 : ZET_FALSE;
        if (!ok)
            ZET_LOG_ERROR(AppLogCategory(), "ZetStringAssignCStrLen() returned error!");
    }
    // The block is only a staging copy of the decoded bytes and is released whether the load
    // worked or not.
    if (bytes != nullptr)
        ZetAllocatorDeallocate(allocator, bytes, length);
    return ok;
}

// Each string is written with its NUL and one more NUL closes the list: "ab" and "c" take 3 + 2 +
// 1 = 6 bytes, an empty list takes 1.
ZetBool ListOfStringToReg(const ZetVector_ZetString *list, char *buffer, ZetSizeT *length) {
    ZetSizeT needed = 1;
    for (const ZetString *s = list->begin; s != list->end; ++s)
        needed += ZetStringLength(s) + 1;
    // A null buffer is a successful size query and *length is not read for it. A short buffer
    // fails, but also learns the needed size.
    if (buffer == nullptr || *length < needed) {
        const ZetBool measured = buffer == nullptr ? ZET_TRUE : ZET_FALSE;
        *length = needed;
        return measured;
    }
    char *p = buffer;
    for (const ZetString *s = list->begin; s != list->end; ++s) {
        memcpy(p, ZetStringCStr(s), ZetStringLength(s));
        p += ZetStringLength(s);
        *p++ = '\0';
    }
    *p = '\0';
    *length = needed;
    return ZET_TRUE;
}

// Reverses ListOfStringToReg. The strings gather in a local vector, so a failure midway leaves the
// caller's list as it was.
ZetBool RegToListOfString(ZetAllocator *allocator, const char *text, ZetSizeT length, ZetVector_ZetString *list) {
    ZetVector_ZetString entries;
    ZetVector_ZetStringConstructDefault(&entries, allocator);
    bool ok = true;
    // The last byte is the list's closing NUL and starts no string. For the 6 bytes of "ab" and
    // "c" the positions are 0 and 3, and 5 ends the loop. Testing length first keeps length - 1
    // from wrapping at zero.
    for (ZetSizeT position = 0; ok && length > 0 && position < length - 1;) {
        const char *start = text + position;
        const char *nul = static_cast<const char *>(memchr(start, '\0', length - position));
        // A string without a NUL takes all the remaining bytes, and the step below then moves past
        // the end and stops the loop.
        const ZetSizeT count = nul != nullptr ? ZetSizeT(nul - start) : length - position;
        ZetString entry;
        ok = ZetStringConstructCStrLen(&entry, start, count, allocator) != nullptr;
        if (ok) {
            ok = ZetVector_ZetStringPushBack(&entries, &entry);
            ZetStringDestruct(&entry);
        }
        position += count + 1;
    }
    // The only step that touches the caller's list, reached when every string was taken.
    if (ok)
        ok = ZetVector_ZetStringSwap(&entries, list);
    ZetVector_ZetStringDestruct(&entries);
    return ok ? ZET_TRUE : ZET_FALSE;
}
