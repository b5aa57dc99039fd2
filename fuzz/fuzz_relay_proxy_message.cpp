// Runs every relay-proxy decoder over arbitrary bytes, as a packet the framer
// delivered; the sanitizers check that nothing is read outside the packet and
// that every text constructed on success is released.
#include "Os/ZetOs.h"
#include "transport/ZetCsNorvuProxyMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = ZetOsInitialize();
    if (!up)
        return 0;
    uint32_t parameter;
    ZetSizeT length;
    ZetString text;
    (void)ZetCsNorvuProxyMsgGetType(data, size);
    (void)ZetCsNorvuProxyMsgGetParameter(data, size, &parameter);
    (void)ZetCsNorvuProxyMsgGetTcpData(data, size, &length);
    if (NorvuProxyGetUdpCreateSuccess(data, size, &text))
        ZetStringDestruct(&text);
    if (ZetCsNorvuProxyMsgGetUdpData(data, size, &length, &text) != nullptr)
        ZetStringDestruct(&text);
    return 0;
}
