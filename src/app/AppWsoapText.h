// A string owned for one scope, as the SOAP client builds requests and reads answers.
#pragma once

#include "Os/ZetString.h"

struct AppWsoapText {
    ZetString s;
    bool made;
    explicit AppWsoapText(ZetAllocator *allocator) { made = ZetStringConstructDefault(&s, allocator) != nullptr; }
    ~AppWsoapText() {
        if (made)
            ZetStringDestruct(&s);
    }
    AppWsoapText(const AppWsoapText &) = delete;
    AppWsoapText &operator=(const AppWsoapText &) = delete;
    const char *c() const { return ZetStringCStr(&s); }
};
