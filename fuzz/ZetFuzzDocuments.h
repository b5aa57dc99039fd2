// The check every document fuzz target makes: what parses is written long and
// compact (qualified with the long form) and must parse back equal; a write
// that fails or a reparse that differs aborts.
#pragma once

#include <cstdlib>
#include <initializer_list>

#include "Os/ZetString.h"

template <class T>
void ZetFuzzDocumentRoundTrip(const uint8_t *data, size_t size, ZetAllocator *a,
                              T *(*parse)(const void *, ZetSizeT, ZetAllocator *),
                              ZetBool (*write)(const T *, ZetBool, ZetBool, ZetString *),
                              ZetBool (*equal)(const T *, const T *), void (*release)(T *)) {
    T *document = parse(data, size, a);
    if (document == nullptr)
        return;
    for (ZetBool compact : {ZET_FALSE, ZET_TRUE}) {
        ZetString text;
        ZetStringConstructDefault(&text, a);
        if (!write(document, compact, compact, &text))
            abort();
        T *back = parse(ZetStringCStr(&text), ZetStringLength(&text), a);
        if (back == nullptr || !equal(back, document))
            abort();
        release(back);
        ZetStringDestruct(&text);
    }
    release(document);
}
