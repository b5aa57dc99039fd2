// A temporary string key holding a copy of a text, for looking texts up in
// string-keyed containers; `ok` is false when the copy could not be made.
#pragma once

#include "Os/ZetString.h"

struct ZetTextKey {
    ZetString s;
    bool ok;
    ZetTextKey(const char *text, ZetAllocator *allocator) {
        ok = ZetStringConstructCStr(&s, text, allocator) != nullptr;
    }
    ~ZetTextKey() {
        if (ok)
            ZetStringDestruct(&s);
    }
    ZetTextKey(const ZetTextKey &) = delete;
    ZetTextKey &operator=(const ZetTextKey &) = delete;
};
