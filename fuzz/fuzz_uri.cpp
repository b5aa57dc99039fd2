// Parses arbitrary text as an endpoint URI and asks a parsed one for its
// host and port; the sanitizers check the bounds and that every part is released.
#include <cstdlib>
#include <cstring>

#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "Os/ZetUri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = ZetOsInitialize();
    if (!up)
        return 0;
    // An exact-sized copy: the parser must stop at the terminator.
    char *text = static_cast<char *>(malloc(size + 1));
    if (text == nullptr)
        return 0;
    memcpy(text, data, size);
    text[size] = '\0';
    ZetUri uri;
    if (ZetUriConstructCStr(&uri, text, ZetAllocatorGetDefault()) != nullptr) {
        (void)ZetUriGetHostPort(&uri);
        (void)ZetUriGetParameter(&uri, "transport");
        ZetUriDestruct(&uri);
    }
    free(text);
    return 0;
}
