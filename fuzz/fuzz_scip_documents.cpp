// Parses arbitrary bytes as a SCIP commands or replies document (the first byte
// picks which); whatever parses is written long and compact and must parse back
// equal. The sanitizers check memory, the counting allocator checks leaks.
// A first byte of 0x80 or above sends the rest, as a peer would, as the commands
// document of a request datagram into one of two stacks back to back (the
// tests' wiring) whose listener takes every call; then runs their timers.
#include <string>

#include "Signaling/Scip/ZetScipDocuments.h"
#include "Signaling/Scip/ZetScipSession.h"
#include "ZetFuzzDocuments.h"
#include "ZetFuzzHeap.h"
#include "support/ZetScipStackPair.h"

namespace {

constexpr ZetTime kS = 1000000000LL;

// Takes every call offered, and says nothing else.
const ZetScipSessionListenerOperations kListener = {
    [](ZetScipSessionListener *, ZetScipSessionInterface *session, ZetBool, const ZetVector_ZetString *) {
        session->operations->accept(session);
        return int32_t(0);
    },
    [](ZetScipSessionListener *, ZetScipSessionInterface *) {},
    [](ZetScipSessionListener *, ZetScipSessionInterface *, uint32_t) {},
    [](ZetScipSessionListener *, ZetScipSessionInterface *) {},
    [](ZetScipSessionListener *, ZetScipSessionInterface *, ZetBool) {},
    [](ZetScipSessionListener *, ZetScipSessionInterface *, ZetBool) {},
    [](ZetScipSessionListener *, ZetScipSessionInterface *, uint32_t, const ZetShowParams *) {},
    [](ZetScipSessionListener *, ZetScipSessionInterface *, uint32_t) {},
    [](ZetScipSessionListener *, ZetScipSessionInterface *, const char *, const char *, ZetSizeT) {},
};
ZetScipSessionListener gListener{&kListener};

void IntoStackPair(const uint8_t *data, size_t size) {
    ZetScipStackPair pair(ZetFuzzHeap()); // the stacks' threads free too: the leak checker counts
    pair.Start();
    ZetScipSignalingInterface *b = pair.Interface(&pair.b);
    b->operations->setListener(b, &gListener, nullptr);
    const std::string packet = "<packet srcUri=\"" + pair.a.uri + "\" dstUri=\"" + pair.b.uri +
                               "\" version=\"2\"><request transactionId=\"1\">" +
                               std::string(reinterpret_cast<const char *>(data), size) + "</request></packet>";
    pair.fake.receivePacket((*pair.b.stack.protocolStack.listeners.begin)->socket, packet, pair.a.address.c_str());
    pair.Pump();
    for (int s = 0; s < 60; ++s) {
        pair.timers.advance(kS);
        pair.Pump();
    }
    b->operations->setListener(b, nullptr, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool up = ZetScipSignalingInitialize();
    if (!up || size < 1)
        return 0;
    if (data[0] >= 0x80) {
        IntoStackPair(data + 1, size - 1);
        return 0;
    }
    ZetAllocator *a = ZetFuzzCountingHeap();
    if (data[0] % 2 == 0)
        ZetFuzzDocumentRoundTrip(data + 1, size - 1, a, ZetScipCommandsParse, ZetScipCommandsWrite,
                                 ZetScipCommandsEqual, ZetScipCommandsFree);
    else
        ZetFuzzDocumentRoundTrip(data + 1, size - 1, a, ZetScipRepliesParse, ZetScipRepliesWrite, ZetScipRepliesEqual,
                                 ZetScipRepliesFree);
    if (gZetFuzzLiveBlocks != 0)
        abort();
    return 0;
}
