// Parses arbitrary bytes as each CMCP document and event package (the first byte
// picks which); whatever parses is written long and compact and must parse back
// equal. The sanitizers check memory, the counting allocator checks leaks.
#include "ZetFuzzDocuments.h"
#include "ZetFuzzHeap.h"
#include "Cmcp/ZetCmcpDocuments.h"
#include "Cmcp/ZetCmcpPackages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool up = ZetXmlInitialize();
    if (!up || size < 1)
        return 0;
    ZetAllocator *a = ZetFuzzCountingHeap();
    const uint8_t *d = data + 1;
    const size_t n = size - 1;
    switch (data[0] % 5) {
    case 0:
        ZetFuzzDocumentRoundTrip(d, n, a, ZetCmcpCommandsParse, ZetCmcpCommandsWrite, ZetCmcpCommandsEqual,
                                 ZetCmcpCommandsFree);
        break;
    case 1:
        ZetFuzzDocumentRoundTrip(d, n, a, ZetCmcpRepliesParse, ZetCmcpRepliesWrite, ZetCmcpRepliesEqual,
                                 ZetCmcpRepliesFree);
        break;
    case 2:
        ZetFuzzDocumentRoundTrip(d, n, a, ZetPartPkgParse, ZetPartPkgWrite, ZetPartPkgParticipantPackageEqual,
                                 ZetPartPkgFree);
        break;
    case 3:
        ZetFuzzDocumentRoundTrip(d, n, a, ZetSelPartPkgParse, ZetSelPartPkgWrite,
                                 ZetSelPartPkgSelectedParticipantPackageEqual, ZetSelPartPkgFree);
        break;
    default:
        ZetFuzzDocumentRoundTrip(d, n, a, ZetMeshPkgParse, ZetMeshPkgWrite, ZetMeshPkgMeshPackageEqual,
                                 ZetMeshPkgFree);
        break;
    }
    if (gZetFuzzLiveBlocks != 0)
        abort();
    return 0;
}
