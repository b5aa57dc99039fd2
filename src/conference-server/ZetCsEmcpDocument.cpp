// EMCP documents over the generated binding.
#include "conference-server/ZetCsEmcpDocument.h"

ZetCsEmcpParserMessage *ZetCsEmcpParserMessageCreateFromXml(const void *text, ZetSizeT length,
                                                            ZetAllocator *allocator) {
    return ZetCsEmcpParserParse(text, length, allocator);
}

void ZetCsEmcpParserMessageDestroy(ZetCsEmcpParserMessage *message) { ZetCsEmcpParserDestroy(message); }

ZetBool ZetCsEmcpParserMessageEncodeRoot(const ZetCsEmcpParserMessage *message, ZetBool qualified, ZetBool compact,
                                         ZetString *output) {
    // Both pointers are checked before the length is read from output below. A null one gives
    // false with nothing written.
    if (message == nullptr || output == nullptr)
        return ZET_FALSE;
    // The serializer appends, so this mark is where a failed write is cut back to: 5 characters
    // before the call are 5 characters after it.
    const ZetSizeT length = ZetStringLength(output);
    if (ZetCsEmcpParserSerialize(message, qualified, compact, output))
        return ZET_TRUE;
    // A document is never handed on half-written.
    ZetStringResize(output, length, '\0');
    return ZET_FALSE;
}
