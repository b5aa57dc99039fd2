// Runs the proxy's CONNECT answer through the web-proxy decoders: the first
// byte cuts the input into reads for the header scanner, a complete header
// goes to the parser, and a decoded NTLM challenge is answered. The
// sanitizers check the bounds and that every constructed text is released.
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "transport/ZetCsWebProxyNtlm.h"
#include "transport/ZetCsWebProxyResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = ZetOsInitialize();
    if (!up || size == 0)
        return 0;
    ZetAllocator *allocator = ZetAllocatorGetDefault();
    const size_t readSize = (size_t)data[0] + 1;
    ++data;
    --size;
    ZetCsWebProxyResponseScanner scanner;
    ZetCsWebProxyResponseScannerConstruct(&scanner, allocator);
    for (size_t at = 0; at < size;) {
        const size_t length = size - at < readSize ? size - at : readSize;
        ZetBool complete = ZET_FALSE;
        ZetSizeT consumed = 0;
        ZetString header;
        if (!ZetCsWebProxyTransportRecvConnectResponse(&scanner, data + at, length, &complete, &consumed, &header))
            break;
        at += consumed;
        if (!complete)
            continue;
        const ZetCsWebProxyAuthOptions options = {ZET_TRUE, ZET_TRUE, ZET_TRUE};
        ZetBool established = ZET_FALSE;
        uint32_t scheme = 0;
        ZetString challenge;
        if (ZetCsWebProxyTransportParseConnectResponse(&header, &options, &established, &scheme, &challenge,
                                                       allocator) &&
            !established) {
            ZetString user, password, domain, token;
            ZetStringConstructCStr(&user, "user", allocator);
            ZetStringConstructCStr(&password, "password", allocator);
            ZetStringConstructCStr(&domain, "DOMAIN", allocator);
            if (scheme == ZET_CS_WEB_PROXY_AUTH_NTLM &&
                ZetCsWebProxyNtlmConstructAuthenticate(&token, &challenge, &user, &password, &domain, allocator))
                ZetStringDestruct(&token);
            ZetStringDestruct(&user);
            ZetStringDestruct(&password);
            ZetStringDestruct(&domain);
            ZetStringDestruct(&challenge);
        }
        ZetStringDestruct(&header);
        ZetCsWebProxyResponseScannerReset(&scanner);
    }
    ZetCsWebProxyResponseScannerDestruct(&scanner);
    return 0;
}
