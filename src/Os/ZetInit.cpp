// Module table runners, the version number and the assertion hook.
#include "Os/ZetInit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Os/ZetAssert.h"
#include "Os/ZetCString.h"

ZetBool ZetInitTableInitialize(const ZetInitTableEntry *table, ZetSizeT count) {
    for (ZetSizeT i = 0; i < count; ++i) {
        if (table[i].initialize == nullptr || table[i].initialize())
            continue;
        // The failing row's own uninitialiser is not called.
        for (ZetSizeT j = i; j-- > 0;)
            if (table[j].uninitialize != nullptr)
                table[j].uninitialize();
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetInitTableUninitialize(const ZetInitTableEntry *table, ZetSizeT count) {
    // The test compares j before lowering it, so the unsigned index ends cleanly: a count of 3
    // visits rows 2, 1 and 0, and a count of 0 visits none.
    for (ZetSizeT j = count; j-- > 0;)
        if (table[j].uninitialize != nullptr)
            table[j].uninitialize();
}

ZetBool ZetInitTableInitializeCounted(const ZetInitTableEntry *table, ZetSizeT count, int32_t *counter) {
    if (*counter <= 0 && !ZetInitTableInitialize(table, count))
        return ZET_FALSE;
    // Counted only after the table has succeeded, so a failed start leaves the counter as it was
    // and the next call runs the table again.
    ++*counter;
    return ZET_TRUE;
}

void ZetInitTableUninitializeCounted(const ZetInitTableEntry *table, ZetSizeT count, int32_t *counter) {
    // After two counted starts the first call here lowers the counter to 1 and leaves the module
    // up; the second reaches 0 and runs the table.
    if (--*counter == 0)
        ZetInitTableUninitialize(table, count);
}

namespace {

// The first word is the prefix, then product, three release numbers, build.
constexpr const char kBuildTag[] = "$Name: REL_NWP_1_0_3_00060 $";

// Reads 0 until ZetVersionInitialize has run.
uint32_t gVersion = 0;
ZetAssertHandler gAssertHandler = nullptr;

// Cuts the next token in place at the first of the delimiters; empty tokens
// are kept. Returns null once the text is used up.
char *NextToken(char **cursor, const char *delimiters) {
    char *start = *cursor;
    if (start == nullptr)
        return nullptr;
    // Without a delimiter strcspn spans the whole rest, so end lands on the terminator and the
    // token is the last one.
    char *end = start + strcspn(start, delimiters);
    if (*end == '\0') {
        *cursor = nullptr;
    } else {
        *end = '\0';
        *cursor = end + 1;
    }
    return start;
}

} // namespace

uint32_t ZetVersionParse(const char *buildTag) {
    char text[64];
    // NextToken writes terminators into the text, so it works on a copy; a tag longer than 63
    // characters is cut.
    ZetStrLCpy(text, buildTag != nullptr ? buildTag : "", sizeof text);
    char *cursor = text;
    uint32_t fields[4] = {0, 0, 0, 0};
    if (NextToken(&cursor, "_") != nullptr) {
        for (uint32_t &field : fields) {
            char *token = NextToken(&cursor, "_$ ");
            if (token == nullptr)
                break;
            // Base 10 keeps leading zeros from meaning octal, and the mask keeps a field inside
            // its byte: 300 becomes 44.
            field = (uint32_t)strtoul(token, nullptr, 10) & 0xFFu;
        }
    }
    return fields[0] << 24 | fields[1] << 16 | fields[2] << 8 | fields[3];
}

const char *ZetVersionBuildTag(void) { return kBuildTag; }

ZetBool ZetVersionInitialize(void) {
    gVersion = ZetVersionParse(kBuildTag);
    return ZET_TRUE;
}

uint32_t ZetVersionGet(void) { return gVersion; }

int ZetVersionFormat(uint32_t version, char *buffer, ZetSizeT size) {
    return ZetSNPrintf(buffer, size, "%u.%u.%u.%u", version >> 24, (version >> 16) & 0xFFu, (version >> 8) & 0xFFu,
                       version & 0xFFu);
}

void ZetAssertSetHandler(ZetAssertHandler handler) { gAssertHandler = handler; }

void ZetAssertFailed(const char *expression, const char *function, const char *file, int line) {
    if (gAssertHandler != nullptr) {
        gAssertHandler(expression, function, file, line);
    } else if (function != nullptr && *function != '\0') {
        fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", expression, function, file, line);
    } else {
        fprintf(stderr, "Assertion failed: (%s), file %s, line %d.\n", expression, file, line);
    }
    fflush(stderr);
    // Reached even when a handler is set and returns, so a handler can add a report but cannot
    // resume the program by returning.
    abort();
}
