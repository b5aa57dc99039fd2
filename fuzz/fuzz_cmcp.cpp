// Parses arbitrary bytes as each CMCP document and event package (the first byte
// picks which); whatever parses is written long and compact and must parse back
// equal. The sanitizers check memory, the counting allocator checks leaks.
#include <cstdlib>

#include "ZetFuzzHeap.h"
#include "Cmcp/ZetCmcpDocuments.h"
#include "Cmcp/ZetCmcpPackages.h"

namespace {

template <class T>
void Check(const uint8_t *data, size_t size, ZetAllocator *a, T *(*parse)(const void *, ZetSizeT, ZetAllocator *),
           ZetBool (*write)(const T *, ZetBool, ZetBool, ZetString *), ZetBool (*equal)(const T *, const T *),
           void (*release)(T *)) {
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool up = ZetXmlInitialize();
    if (!up || size < 1)
        return 0;
    ZetAllocator *a = ZetFuzzCountingHeap();
    switch (data[0] % 5) {
    case 0:
        Check(data + 1, size - 1, a, ZetCmcpCommandsParse, ZetCmcpCommandsWrite, ZetCmcpCommandsEqual,
              ZetCmcpCommandsFree);
        break;
    case 1:
        Check(data + 1, size - 1, a, ZetCmcpRepliesParse, ZetCmcpRepliesWrite, ZetCmcpRepliesEqual,
              ZetCmcpRepliesFree);
        break;
    case 2:
        Check(data + 1, size - 1, a, ZetPartPkgParse, ZetPartPkgWrite, ZetPartPkgParticipantPackageEqual,
              ZetPartPkgFree);
        break;
    case 3:
        Check(data + 1, size - 1, a, ZetSelPartPkgParse, ZetSelPartPkgWrite,
              ZetSelPartPkgSelectedParticipantPackageEqual, ZetSelPartPkgFree);
        break;
    default:
        Check(data + 1, size - 1, a, ZetMeshPkgParse, ZetMeshPkgWrite, ZetMeshPkgMeshPackageEqual, ZetMeshPkgFree);
        break;
    }
    if (gZetFuzzLiveBlocks != 0)
        abort();
    return 0;
}
