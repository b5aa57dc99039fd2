// Text forms of the string-vector searches and the string pair from texts.
#include "Os/ZetStringContainers.h"

// Lets callers use plain C strings with the string vector and the string pair. Adding builds a
// temporary string from the vector's allocator, while removal and lookup scan from the front and
// compare each element with the text directly. The pair's parts are built in order, first then
// second.
ZetBool ZetVector_ZetStringAddCStr(ZetVector_ZetString *v, const char *text, ZetBool unique) {
    ZetString s;
    if (ZetStringConstructCStr(&s, text, v->allocator) == nullptr)
        return ZET_FALSE;
    ZetBool added = ZetVector_ZetStringAdd(v, &s, unique);
    // Runs whatever the add returned, so the temporary's storage is released on failure too.
    ZetStringDestruct(&s);
    return added;
}

ZetBool ZetVector_ZetStringRemoveCStr(ZetVector_ZetString *v, const char *text) {
    for (ZetString *p = v->begin; p != v->end; ++p) {
        if (ZetStringEqualCStr(p, text)) {
            // Returns right after the erase, so p is not used once the vector has changed; later
            // duplicates stay.
            ZetVector_ZetStringErase(v, p);
            return ZET_TRUE;
        }
    }
    return ZET_FALSE;
}

ZetBool ZetVector_ZetStringContainsCStr(const ZetVector_ZetString *v, const char *text) {
    for (const ZetString *p = v->begin; p != v->end; ++p)
        if (ZetStringEqualCStr(p, text))
            return ZET_TRUE;
    return ZET_FALSE;
}

ZetPair_ZetString__ZetString *ZetPair_ZetString__ZetStringConstructCStr(ZetPair_ZetString__ZetString *pair,
                                                                        const char *first, const char *second,
                                                                        ZetAllocator *allocator) {
    if (ZetStringConstructCStr(&pair->first, first, allocator) == nullptr)
        return nullptr;
    if (ZetStringConstructCStr(&pair->second, second, allocator) == nullptr) {
        // The first part already owns storage here and must be given back, since a failed call
        // holds nothing.
        ZetStringDestruct(&pair->first);
        return nullptr;
    }
    return pair;
}
