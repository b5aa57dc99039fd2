// An EMCP document as the manager sends it: any bytes of one frame, through
// ZetCsEmcpMessageConstruct as the EMCP client reads it, every getter, and the
// error answer that echoes the peer's sender and number. What parses is written
// back bare and qualified and must read back equal; the counting heap checks
// that nothing leaks.
#include <cstdlib>

#include "ZetFuzzDocuments.h"
#include "ZetFuzzHeap.h"
#include "conference-server/ZetCsEmcp.h"

namespace {

// Touches every byte a getter hands out, so the sanitizers see a view past its record.
size_t Touch(const ZetString *s) { return s != nullptr ? ZetStringLength(s) + size_t(*ZetStringCStr(s) != 0) : 0; }
size_t Touch(const ZetDataBuffer *b) {
    size_t sum = 0;
    for (ZetSizeT i = 0; b != nullptr && i < b->length; ++i)
        sum += b->data[i];
    return sum;
}

size_t ReadEverything(const ZetCsEmcpMessage *m) {
    const ZetString *a, *b, *c, *d, *e;
    const ZetDataBuffer *x;
    uint32_t n = 0, kind = 0;
    ZetBool flag = ZET_FALSE;
    size_t sum = 0;
    if (ZetCsEmcpMessageGetInfo(m, &a, &b, &n, &kind))
        sum += Touch(a) + Touch(b) + n + kind;
    if (ZetCsEmcpMessageGetCommandConnect(m, &a))
        sum += Touch(a);
    sum += ZetCsEmcpMessageGetCommandStartUpdates(m) + ZetCsEmcpMessageGetCommandLeaveConf(m) +
           ZetCsEmcpMessageGetCommandStopRing(m) + ZetCsEmcpMessageGetCommandEndpointStatus(m) +
           ZetCsEmcpMessageGetAcknowledgementExit(m) + ZetCsEmcpMessageGetAcknowledgementConnCheck(m);
    if (ZetCsEmcpMessageGetCommandJoinConf(m, &a, &b, &flag, &c, &d, &e, &x))
        sum += Touch(a) + Touch(b) + flag + Touch(c) + Touch(d) + Touch(e) + Touch(x);
    if (ZetCsEmcpMessageGetCommandStartRing(m, &a, &n, &x))
        sum += Touch(a) + n + Touch(x);
    if (ZetCsEmcpMessageGetCommandStartAlert(m, &a, &x))
        sum += Touch(a) + Touch(x);
    if (ZetCsEmcpMessageGetCommandStopAlert(m, &n))
        sum += n;
    if (ZetCsEmcpMessageGetCommandAppMsg(m, &x))
        sum += Touch(x);
    if (ZetCsEmcpMessageGetCommandReset(m, &n))
        sum += n;
    if (ZetCsEmcpMessageGetAcknowledgementJoin(m, &n, &a, &b, &c))
        sum += n + Touch(a) + Touch(b) + Touch(c);
    if (ZetCsEmcpMessageGetAcknowledgementHeartbeat(m, &n))
        sum += n;
    if (ZetCsEmcpMessageGetAcknowledgementEndpointChanged(m, &n))
        sum += n;
    if (ZetCsEmcpMessageGetAcknowledgementAppEvent(m, &n))
        sum += n;
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = [] {
        if (!ZetCsEmcpInitialize())
            return false;
        ZetCsEmcpSetAllocatorForTest(ZetFuzzCountingHeap());
        return true;
    }();
    if (!up)
        return 0;
    const int before = gZetFuzzLiveBlocks;
    ZetCsEmcpMessage message{};
    if (ZetCsEmcpMessageConstruct(&message, data, size) != nullptr) {
        volatile size_t sink = ReadEverything(&message);
        (void)sink;
        ZetString answer;
        if (ZetCsEmcpErrorConstruct(&answer, message.messageId, message.senderId,
                                    ZetCsEmcpParserMessageErrorType_CommandUnexpected) == nullptr)
            abort();
        ZetStringDestruct(&answer);
        ZetCsEmcpMessageDestruct(&message);
    }
    ZetFuzzDocumentRoundTrip<ZetCsEmcpParserMessage>(data, size, ZetFuzzCountingHeap(),
                                                     ZetCsEmcpParserMessageCreateFromXml,
                                                     ZetCsEmcpParserMessageEncodeRoot, ZetCsEmcpParserMessageEqual,
                                                     ZetCsEmcpParserMessageDestroy);
    if (gZetFuzzLiveBlocks != before)
        abort();
    return 0;
}
