// The container instances over ZetString that the base library keeps: string
// vectors with their searching forms, the string pair of URI parameters and
// name/value lists, and the string-keyed map. Strings order by ZetStringCompare.
#pragma once

#include "Os/ZetList.h"
#include "Os/ZetPair.h"
#include "Os/ZetString.h"
#include "Os/ZetUnordered.h"
#include "Os/ZetVector.h"

template <> struct ZetElementTraits<ZetString> {
    static bool copy(ZetString *dst, const ZetString *src) { return ZetStringConstructCopy(dst, src) != nullptr; }
    static void destroy(ZetString *s) { ZetStringDestruct(s); }
    static bool assign(ZetString *dst, const ZetString *src) { return ZetStringAssign(dst, src) != nullptr; }
    static bool equal(const ZetString *a, const ZetString *b) { return ZetStringEqual(a, b) != 0; }
    static bool less(const ZetString *a, const ZetString *b) { return ZetStringCompare(a, b) < 0; }
};

ZET_DECLARE_VECTOR(ZetString);
// ZetVector_ZetStringAdd, ZetVector_ZetStringRemove and ZetVector_ZetStringContains
// take a string; Remove takes out the first equal element only.
ZET_DECLARE_VECTOR_SEARCH(ZetString);
// The CStr forms go through a temporary string from the vector's allocator.
ZetBool ZetVector_ZetStringAddCStr(ZetVector_ZetString *v, const char *text, ZetBool unique);
ZetBool ZetVector_ZetStringRemoveCStr(ZetVector_ZetString *v, const char *text);
ZetBool ZetVector_ZetStringContainsCStr(const ZetVector_ZetString *v, const char *text);

ZET_DECLARE_PAIR(ZetString, ZetString);
// Both parts from texts with the allocator; NULL, holding nothing, on failure.
ZetPair_ZetString__ZetString *ZetPair_ZetString__ZetStringConstructCStr(ZetPair_ZetString__ZetString *pair,
                                                                        const char *first, const char *second,
                                                                        ZetAllocator *allocator);
ZET_DECLARE_VECTOR(ZetPair_ZetString__ZetString);
ZET_DECLARE_LIST(ZetPair_ZetString__ZetString);

// Keyed by ZetStringHash and ZetStringEqual.
ZET_DECLARE_UNORDERED(ZetString, ZetVoidPtr);
ZET_DECLARE_UNORDERED(ZetString, ZetString);
