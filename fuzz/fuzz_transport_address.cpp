// Parses arbitrary text as a transport address, as the relay-proxy messages
// carry one, from an exact-sized buffer without terminator; the sanitizers
// check that nothing past the given length is read.
#include <cstdlib>
#include <cstring>

#include "Os/ZetOs.h"
#include "transport/ZetTransportAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = ZetOsInitialize();
    if (!up)
        return 0;
    char *text = static_cast<char *>(malloc(size == 0 ? 1 : size));
    if (text == nullptr)
        return 0;
    memcpy(text, data, size);
    ZetTransportAddress address;
    if (ZetTransportAddressConstructFromString(&address, nullptr, text, size) != nullptr)
        ZetTransportAddressDestruct(&address);
    free(text);
    return 0;
}
