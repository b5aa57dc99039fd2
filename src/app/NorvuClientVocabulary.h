// The vocabulary of the client API as constant data: one table for each
// direction (in-events, requests with their responses, out-events), each row a
// number with its constant suffix, script name, record size and parameters,
// plus the enumeration pairs of that direction. The engine takes numbers,
// names and size checks from here and the plug-in builds its script maps from
// the same rows. Offsets and widths come from the records of NorvuClient.h, so
// a row cannot drift from its record.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app/NorvuClient.h"

// Parameter type codes; an enumeration field carries the number of its
// enumeration (11 to 36, 39) as its type.
enum NorvuParameterType : uint32_t {
    NORVU_PARAMETER_BOOL = 1,
    NORVU_PARAMETER_INT = 2,
    NORVU_PARAMETER_UINT = 3,
    NORVU_PARAMETER_SIZE = 4,
    NORVU_PARAMETER_WINDOW_ID = 5,
    NORVU_PARAMETER_TEXT = 6,
    NORVU_PARAMETER_WINDOW_ID_ARRAY = 7,
    NORVU_PARAMETER_TEXT_ARRAY = 8,
    NORVU_PARAMETER_TEXT_ARRAY_FROM_SLOT_1 = 9,
    NORVU_PARAMETER_RECT = 10,
    NORVU_PARAMETER_UCHAR = 28,
    NORVU_PARAMETER_BOOL_ARRAY = 35,
    NORVU_PARAMETER_RECT_ARRAY = 37,
    NORVU_PARAMETER_UINT_ARRAY = 38,
};

// True for the codes that name an enumeration rather than a storage type.
bool NorvuParameterTypeIsEnumeration(uint32_t type);

// Who writes a parameter: the caller before the call, the engine in its
// answer, or both.
enum NorvuParameterDirection : uint8_t {
    NORVU_PARAMETER_IN = 1,
    NORVU_PARAMETER_OUT = 2,
    NORVU_PARAMETER_IN_OUT = 3,
};

struct NorvuVocabularyParameter {
    const char *name;     // script property name
    uint32_t offset;      // in the record
    uint32_t type;        // NorvuParameterType or an enumeration number
    uint32_t width;       // bytes the field covers, all elements of an array
    uint32_t elementSize; // bytes of one array element; 0 for a single value
    int32_t countOffset;  // offset of an array's 32-bit element count; -1 none
    NorvuParameterDirection direction;
};

// The number ranges and constant-name prefixes.
enum class NorvuVocabularyFamily : uint8_t {
    PluginInEvent,   // handled by the plug-in itself
    InEvent,         // NORVU_CLIENT_IN_EVENT_, 100 to 99999
    PrivateInEvent,  // NORVU_CLIENT_PRIVATE_IN_EVENT_, 200100 to 299999
    Request,         // NORVU_CLIENT_REQUEST_, 100100 to 102500
    Envelope,        // NORVU_CLIENT_REQUEST_PRIVATE, 199999
    PrivateRequest,  // NORVU_CLIENT_PRIVATE_REQUEST_, 300100 to 350002
    PluginRequest,   // the plug-in's rows for the inner part of two records
    OutEvent,        // NORVU_CLIENT_OUT_EVENT_, 1 to 99999
    PrivateOutEvent, // NORVU_CLIENT_PRIVATE_OUT_EVENT_, 200000 to 299999
    PluginOutEvent,  // NORVU_CLIENT_OUT_EVENT_, 270000 to 270002
    WsoapOutEvent,   // NORVU_CLIENT_PRIVATE_OUT_EVENT_, 500000 plus a portal job
};

struct NorvuVocabularyFamilyInfo {
    const char *prefix; // of the constant name; null when the family has none
    uint32_t first;
    uint32_t last;
};

const NorvuVocabularyFamilyInfo &NorvuVocabularyFamilyGetInfo(NorvuVocabularyFamily family);

// What the engine accepts as the size of a record.
enum class NorvuVocabularySize : uint8_t {
    Exact,     // recordSize bytes
    AtLeast,   // minimumSize bytes or more (a head and data behind it, or room to spare)
    Unchecked, // any size; the handler or the service it goes to checks it
    None,      // the engine reads no parameter
};

struct NorvuVocabularyRow {
    uint32_t number;
    NorvuVocabularyFamily family;
    const char *constantSuffix; // after the family's prefix; null: no constant name
    const char *scriptName;     // null: the page neither sends nor sees it
    uint32_t recordSize;        // what the plug-in allocates; 0 for no record
    NorvuVocabularySize sizeRule;
    uint32_t minimumSize;
    std::span<const NorvuVocabularyParameter> parameters;
};

struct NorvuVocabularyEnumerationPair {
    const char *name;
    int32_t value;
};

struct NorvuVocabularyEnumeration {
    uint32_t type;
    std::span<const NorvuVocabularyEnumerationPair> pairs;
};

struct NorvuVocabulary {
    std::span<const NorvuVocabularyRow> rows;
    std::span<const NorvuVocabularyEnumeration> enumerations;
    // Enumeration types a converter of this direction knows but has no pairs for.
    std::span<const uint32_t> enumerationsWithoutPairs;
};

extern const NorvuVocabulary NorvuClientInEventVocabulary;
extern const NorvuVocabulary NorvuClientRequestVocabulary;
extern const NorvuVocabulary NorvuClientOutEventVocabulary;

// The Mac shell's parameters of out-event 270002: its style words are the
// sharing state and the window layer, and it has no parent or class name.
extern const std::span<const NorvuVocabularyParameter> NorvuClientGetWindowsExtMacParameters;

// The row of a number or a script name; null when the table has none.
const NorvuVocabularyRow *NorvuVocabularyFindNumber(const NorvuVocabulary &vocabulary, uint32_t number);
const NorvuVocabularyRow *NorvuVocabularyFindScriptName(const NorvuVocabulary &vocabulary,
                                                        std::string_view scriptName);
// The pairs of an enumeration type; null when the direction has none.
const NorvuVocabularyEnumeration *NorvuVocabularyFindEnumeration(const NorvuVocabulary &vocabulary, uint32_t type);
